// The fixed name tables: transports, file systems and APFS roles.
#include "media/medium/media_name_tables.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/record_capture.h"

namespace {

TEST(MediaNameTables, TransportNames) {
  struct Case {
    uint32_t bus;
    const char* name;
    const char* record;  // the bug record it writes, if any
  };
  // Single bits map to names. 0x80000000 and 0xFFFFFFFF give "Unknown" silently, while 0 and
  // 0x300, which has two bits set, also write a record; it prints the value in decimal, so 0x300
  // appears as 768.
  for (const Case& c : {Case{0x2000, "Disk Image", nullptr}, Case{0x200000, "PCI-Express", nullptr},
                        Case{0x800, "USB", nullptr}, Case{0x1000, "SCSI", nullptr}, Case{0x8000, "Fibre Channel", nullptr},
                        Case{0x80000, "RAM", nullptr}, Case{0x40000, "Secure Digital", nullptr},
                        Case{4, "Virtual", nullptr}, Case{0x80000000, "Unknown", nullptr},
                        Case{0xFFFFFFFF, "Unknown", nullptr},
                        Case{0, "Unknown", "BUG: missing name for transport type: 0"},
                        Case{0x300, "Unknown", "BUG: missing name for transport type: 768"}}) {
    // Made anew for each case, so the count below covers this one lookup only.
    qmtest::RecordCapture records;
    EXPECT_EQ(KVMediaTransportName(c.bus), c.name) << std::hex << c.bus;
    auto written = records.records();
    // An assertion, because written[0] below must exist when a record is expected.
    ASSERT_EQ(written.size(), c.record ? 1u : 0u) << std::hex << c.bus;
    if (c.record) {
      EXPECT_EQ(written[0].text, c.record);
      EXPECT_EQ(written[0].level, 1);
    }
  }
}

TEST(MediaNameTables, FileSystemNames) {
  struct Case {
    int32_t type;
    const char* name;  // null: none
  };
  // The edges matter here: 15 is named and 16 is not, 0x7ffe gives nothing, and from 0x7fff
  // upwards the tested values give "Unknown". -1 gives nothing, so a negative type must not be
  // taken for a large unsigned one.
  for (const Case& c : {Case{0, "Linux Ext2"}, Case{1, "Linux Ext3 (Journaled)"}, Case{3, "Mac OS Extended"},
                        Case{4, "Mac OS Extended (Journaled)"}, Case{5, "Mac OS Extended (Case-sensitive, Journaled)"},
                        Case{10, "Windows FAT"}, Case{13, "Windows Extended FAT"}, Case{15, "APFS"},
                        Case{0x7fff, "Unknown"}, Case{0x8000, "Unknown"}, Case{0x12345, "Unknown"}, Case{16, nullptr},
                        Case{-1, nullptr}, Case{0x7ffe, nullptr}}) {
    auto name = KVMediaFileSystemName(c.type);
    if (c.name) {
      EXPECT_EQ(name, c.name) << c.type;
    } else {
      EXPECT_EQ(name, std::nullopt) << c.type;
    }
  }
}

TEST(MediaNameTables, APFSRolesSetTheirBits) {
  struct Case {
    std::vector<std::string> roles;
    uint64_t bits;
  };
  // Roles are combined with OR. PreBoot is bits 35 and 11, Recovery bits 36 and 11, VM bit 37
  // alone, so Recovery with VM gives bits 11, 36 and 37. Matching is case-sensitive: "preboot"
  // adds nothing, nor do Data and System.
  for (const Case& c : {Case{{"PreBoot"}, 0x800000800}, Case{{"Recovery"}, 0x1000000800}, Case{{"VM"}, 0x2000000000},
                        Case{{"Recovery", "VM"}, (1ull << 11) | (1ull << 36) | (1ull << 37)},
                        Case{{"Data", "System", "preboot"}, 0}, Case{{}, 0}})
    EXPECT_EQ(KVMediaAPFSRoleAttributes(c.roles), c.bits) << c.roles.size();
}

}  // namespace
