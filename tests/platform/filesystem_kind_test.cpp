// File-system kinds and codes: Linux types and mount-table entries to the names and codes that
// the media code compares.
#include "platform/filesystem_kind.h"

#include <gtest/gtest.h>

#include "platform/sys/mount_table.h"

namespace {

using platform::filesystem_code;
using platform::filesystem_kind;

// Follows the two steps a type goes through: filesystem_kind turns the Linux type into a kind
// name, and filesystem_code turns that name into a number. So ext4 becomes ext3 and then 1, while
// a type without a counterpart, such as xfs, becomes Unknown and then 0x7fff.
TEST(FilesystemKind, LinuxTypesTakeTheKindAndCodeOfTheirCounterpart) {
  struct Case {
    const char* type;
    const char* kind;
    int32_t code;
  } cases[] = {
      {"hfsplus", "hfs", 2},       // the variant (3 to 5) comes from the volume itself
      {"hfs", "hfs", 2},
      {"fuse.hfsplus", "hfs", 2},
      {"vfat", "msdos", 10},
      {"msdos", "msdos", 10},
      {"exfat", "exfat", 13},
      {"ntfs", "ntfs", 11},
      {"ntfs3", "ntfs", 11},
      {"iso9660", "cd9660", 7},
      {"udf", "udf", 9},
      {"ext2", "ext2", 0},
      {"ext3", "ext3", 1},
      {"ext4", "ext3", 1},
      {"apfs", "apfs", 15},
      {"xfs", "Unknown", 0x7fff},
      {"btrfs", "Unknown", 0x7fff},
      {"swap", "Unknown", 0x7fff},
      {"HFSPLUS", "Unknown", 0x7fff},  // types are compared exactly
      {"fuse", "Unknown", 0x7fff},
      {"fuse.", "Unknown", 0x7fff},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filesystem_kind(c.type), c.kind) << c.type;
    EXPECT_EQ(filesystem_code(filesystem_kind(c.type)), c.code) << c.type;
  }
  EXPECT_EQ(filesystem_kind(""), "");
}

// filesystem_code takes kind names, not Linux types: vfat gives 0x7fff here, although
// filesystem_kind would first turn it into msdos, which has code 10. Names are case-sensitive, and
// two of them, ntfs and ufsd_NTFS, share code 11.
TEST(FilesystemKind, KindNamesOfThePlatformTakeTheirCodes) {
  struct Case {
    const char* kind;
    int32_t code;
  } cases[] = {{"ext2", 0},  {"ext3", 1},       {"hfs", 2},  {"ufs", 6},     {"cd9660", 7},
               {"cddafs", 8}, {"udf", 9},        {"msdos", 10}, {"ntfs", 11}, {"ufsd_NTFS", 11},
               {"zfs", 12},  {"exfat", 13},     {"apfs", 15}, {"Unknown", 0x7fff},
               {"", 0x7fff}, {"HFS", 0x7fff},   {"vfat", 0x7fff}};
  for (const auto& c : cases) EXPECT_EQ(filesystem_code(c.kind), c.code) << c.kind;
}

// The overload for a mount entry also looks at the options when the type alone names no subtype:
// fuseblk with subtype=vfat counts as vfat and gives msdos. The option name has to match from its
// start, so xsubtype=hfsplus is not taken.
TEST(FilesystemKind, FuseMountsAreKnownByTheirSubtype) {
  struct Case {
    const char* what;
    const char* type;
    const char* options;
    const char* kind;
  } cases[] = {
      {"subtype in the type", "fuse.hfsplus", "rw,user_id=0,group_id=0", "hfs"},
      {"subtype as an option", "fuse", "rw,subtype=hfsplus,user_id=0", "hfs"},
      {"block-backed with subtype option", "fuseblk", "rw,subtype=vfat", "msdos"},
      {"no subtype", "fuse", "rw,user_id=0,group_id=0", "Unknown"},
      {"empty subtype", "fuse", "rw,subtype=", "Unknown"},
      {"an option that only ends like subtype", "fuse", "rw,xsubtype=hfsplus", "Unknown"},
      {"kernel mount", "ext4", "rw,relatime", "ext3"},
  };
  for (const auto& c : cases) {
    platform::sys::mount_entry m;
    m.fs_type = c.type;
    m.options = c.options;
    EXPECT_EQ(filesystem_kind(m), c.kind) << c.what;
  }
}

// Capabilities depend on the Linux type and not on the kind: xfs and btrfs have no known kind, yet
// get 0x300 like ext4. The type also stays unfolded, so ext4 is not reported as ext3 here. For
// FUSE the subtype stands in: fuseblk with subtype=exfat gives exfat and then 0x200, and without a
// subtype the type is empty and the capabilities are 0.
TEST(FilesystemKind, MountsNameTheirLinuxTypeAndItsCapabilities) {
  struct Case {
    const char* type;
    const char* options;
    const char* linux_type;
    uint32_t capabilities;
  } cases[] = {
      {"ext4", "rw", "ext4", 0x300},
      {"ext2", "rw", "ext2", 0x300},
      {"xfs", "rw", "xfs", 0x300},
      {"btrfs", "rw", "btrfs", 0x300},
      {"vfat", "rw", "vfat", 0x200},
      {"exfat", "rw", "exfat", 0x200},
      {"fuseblk", "rw,subtype=exfat", "exfat", 0x200},
      {"fuse.exfat", "rw", "exfat", 0x200},
      {"hfsplus", "rw", "hfsplus", 0},  // what HFS+ keeps is read from its volume header
      {"tmpfs", "rw", "tmpfs", 0},
      {"fuse", "rw,user_id=0", "", 0},
  };
  for (const auto& c : cases) {
    platform::sys::mount_entry m;
    m.fs_type = c.type;
    m.options = c.options;
    EXPECT_EQ(platform::mounted_filesystem_type(m), c.linux_type) << c.type;
    EXPECT_EQ(platform::format_capabilities_of_type(platform::mounted_filesystem_type(m)), c.capabilities) << c.type;
  }
}

// The first argument decides alone when true, giving 5 with or without a journal; the second only
// chooses between 3 and 4.
TEST(FilesystemKind, HfsPlusVariantsFollowCaseSensitivityBeforeTheJournal) {
  EXPECT_EQ(platform::hfs_plus_code(false, false), 3);
  EXPECT_EQ(platform::hfs_plus_code(false, true), 4);
  EXPECT_EQ(platform::hfs_plus_code(true, false), 5);
  EXPECT_EQ(platform::hfs_plus_code(true, true), 5);
}

}  // namespace
