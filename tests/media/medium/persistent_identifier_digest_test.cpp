// Persistent identifiers: the digest input order against Python's hashlib, the choice of each
// medium's identifier, and which differences between media change the identifier.
#include "media/medium/persistent_identifier_digest.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/python.h"

namespace {

using KV::persistent_identifier_digest;
using KV::PersistentIdentifierSource;

// Stands for a missing text in the rows below. A source is written as size, GUID, serial number
// and probed identifier, in that order.
const std::optional<std::string> none;

// Each record: size, registry name, the medium's identifier, "1" with a whole disk apart from
// the medium, the whole disk's size and identifier. Missing texts are empty: they add no bytes.
constexpr const char* kHashlibDigest = R"(
import hashlib, struct, sys
for line in sys.stdin:
    size, name, ident, apart, disk_size, disk_ident = line.rstrip('\n').split('\x1f')
    d = hashlib.sha1(struct.pack('<Q', int(size)) + name.encode('utf-8') + ident.encode('utf-8'))
    if apart == '1':
        d.update(struct.pack('<Q', int(disk_size)) + disk_ident.encode('utf-8'))
    print(d.hexdigest())
)";

struct DigestCase {
  const char* name;
  PersistentIdentifierSource medium;
  std::optional<std::string> registry_name;
  // Empty when the medium is itself the whole disk; its size and identifier are then hashed once,
  // not twice.
  std::optional<PersistentIdentifierSource> whole_disk;
  // The identifiers the digest must use, by the fallback rules.
  std::string expected_identifier;
  std::string expected_disk_identifier;
};

// Python is not given the candidates but the identifier that should be chosen. A wrong choice in
// the code under test therefore shows up as a different hash, just as a wrong order of the inputs
// does.
TEST(PersistentIdentifierDigest, InputOrderAndIdentifierChoiceMatchHashlib) {
  // Three disks for the fallback steps: the first has a GUID that wins over its serial number, the
  // second a serial number that wins over its probed identifier "9C1D", and the third nothing, so
  // only its eight size bytes count.
  const PersistentIdentifierSource gpt_disk{1000204886016, "3F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7F8", "WD-WX11A", none};
  const PersistentIdentifierSource serial_disk{64023257088, none, "AA00000000000123", "9C1D"};
  const PersistentIdentifierSource bare_disk{8053063680, none, none, none};
  // The size with every byte set fixes the byte order: 0x0123456789ABCDEF goes in as EF CD AB 89
  // 67 45 23 01. The row with nothing but a size of 1 hashes just the eight bytes 01 00 00 00 00
  // 00 00 00.
  const std::vector<DigestCase> cases = {
      {"whole disk with a GUID", gpt_disk, "Corvid PocketDrive Media", std::nullopt,
       "3F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7F8", ""},
      {"whole disk without GUID takes its serial number before the probed identifier", serial_disk,
       "Corvid PocketDrive Media", std::nullopt, "AA00000000000123", ""},
      {"whole disk with only a probed identifier", {512, none, none, "0F0E0D0C"}, "Disk Media", std::nullopt,
       "0F0E0D0C", ""},
      {"nothing but the size", {1, none, none, none}, none, std::nullopt, "", ""},
      {"a size with every byte set", {0x0123456789ABCDEFull, "U", none, none}, "R", std::nullopt, "U", ""},
      {"partition with a GUID on a disk with one", {209715200, "C12A7328-0000-4000-8000-00000000AAAA", "S", "P"},
       "Corvid PocketDrive Media", gpt_disk, "C12A7328-0000-4000-8000-00000000AAAA",
       "3F1A2B3C-4D5E-6F70-8192-A3B4C5D6E7F8"},
      {"partition without GUID never takes a serial number, only its probed identifier",
       {4294967296, none, "SERIAL-OF-PARTITION", "5B300A61-6162-42C6-B19D-D23BEDA65B57"},
       "Corvid PocketDrive Media", serial_disk, "5B300A61-6162-42C6-B19D-D23BEDA65B57", "AA00000000000123"},
      {"partition on a disk that has only a probed identifier", {4096, none, none, none}, "Disk Media",
       PersistentIdentifierSource{8192, none, none, "GEN"}, "", "GEN"},
      {"registry name outside ASCII goes in as UTF-8", {2048, "U", none, none}, "Disque \xc3\xa9xterne Media",
       bare_disk, "U", ""},
  };
  std::vector<std::string> records;
  for (const DigestCase& c : cases) {
    // With "0" the script ignores the disk's two fields, so the "0" given below as the disk's size
    // is only a filler that keeps six fields in the record.
    const std::string apart = c.whole_disk ? "1" : "0";
    const std::string disk_size = c.whole_disk ? std::to_string(c.whole_disk->size) : "0";
    records.push_back(std::to_string(c.medium.size) + "\x1f" + c.registry_name.value_or("") + "\x1f" +
                      c.expected_identifier + "\x1f" + apart + "\x1f" + disk_size + "\x1f" + c.expected_disk_identifier);
  }
  const std::vector<std::string> expected = qmtest::python_lines(kHashlibDigest, records);
  for (size_t i = 0; i < cases.size(); ++i) {
    const DigestCase& c = cases[i];
    SCOPED_TRACE(c.name);
    // A null pointer tells the digest that the medium is the whole disk. Otherwise the pointer
    // refers into the table, which outlives the call.
    const PersistentIdentifierSource* disk = c.whole_disk ? &*c.whole_disk : nullptr;
    const std::string identifier = persistent_identifier_digest(c.medium, c.registry_name, disk);
    EXPECT_EQ(identifier, expected[i]);
    // Fixes the form as well as the value: 20 bytes of SHA-1 as 40 lowercase hexadecimal digits.
    EXPECT_EQ(identifier.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(identifier.size(), 40u);
  }
}

// A partition and its disk, as the media code hands them over.
struct Medium {
  PersistentIdentifierSource partition;
  std::optional<std::string> registry_name;
  PersistentIdentifierSource disk;
};

// The disk's size and identifier are part of the partition's digest, so a change to either changes
// both identifiers.
std::string partition_identifier(const Medium& m) {
  return persistent_identifier_digest(m.partition, m.registry_name, &m.disk);
}

// Takes the same registry name as the partition but nothing else of it, so the partition's own
// size and GUID leave this identifier alone.
std::string disk_identifier(const Medium& m) { return persistent_identifier_digest(m.disk, m.registry_name, nullptr); }

// Each variant is a copy of the base with one input changed, except the last, which changes two
// inputs that should not count. The table says which of the two identifiers must stay equal.
TEST(PersistentIdentifierDigest, ChangesExactlyWithItsInputs) {
  const Medium base{{209715200, "6E7A1B2C-0000-4000-8000-000000000001", none, none},
                    "Corvid PocketDrive Media",
                    {32017047552, "0D9C8B7A-0000-4000-8000-000000000002", "SN1", none}};
  struct Case {
    const char* name;
    Medium other;
    bool partition_equal;
    bool disk_equal;
  };
  Medium partition_grown = base;
  // One sector of 512 bytes is enough of a difference, as the exact size is hashed.
  partition_grown.partition.size += 512;
  Medium disk_grown = base;
  disk_grown.disk.size += 512;
  Medium new_partition_guid = base;
  new_partition_guid.partition.uuid = "6E7A1B2C-0000-4000-8000-000000000009";
  Medium new_disk_guid = base;
  new_disk_guid.disk.uuid = "0D9C8B7A-0000-4000-8000-000000000009";
  Medium renamed = base;
  renamed.registry_name = "Corvid PocketDrive Pro Media";
  // What the digest does not cover: the serial number of a disk that has a GUID, the probed
  // identifier of a partition that has one.
  Medium uncovered = base;
  uncovered.disk.serial_number = "SN2";
  uncovered.partition.probed_uuid = "1234";
  const Case cases[] = {
      {"the same medium again (another device name changes none of the inputs)", base, true, true},
      {"partition size", partition_grown, false, true},
      {"disk size", disk_grown, false, false},
      {"partition GUID", new_partition_guid, false, true},
      {"disk GUID", new_disk_guid, false, false},
      {"registry name", renamed, false, false},
      {"inputs the digest does not take", uncovered, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the equality itself with the expectation, so an identifier that wrongly stays the
    // same fails just like one that wrongly changes.
    EXPECT_EQ(partition_identifier(c.other) == partition_identifier(base), c.partition_equal);
    EXPECT_EQ(disk_identifier(c.other) == disk_identifier(base), c.disk_equal);
  }
}

TEST(PersistentIdentifierDigest, BlankDisksOfOneSizeShareTheirIdentifier) {
  // Nothing tells two blank disks of one model and size apart, not even a serial number.
  const PersistentIdentifierSource blank{8053063680, none, none, none};
  // The second source is a separate copy, which shows that the result depends on the values alone
  // and not on the object passed.
  EXPECT_EQ(persistent_identifier_digest(blank, "Disk Media", nullptr),
            persistent_identifier_digest(PersistentIdentifierSource{blank}, "Disk Media", nullptr));
  // Serial numbers that differ in one character are enough.
  PersistentIdentifierSource first = blank;
  PersistentIdentifierSource second = blank;
  first.serial_number = "AA0001";
  second.serial_number = "AA0002";
  EXPECT_NE(persistent_identifier_digest(first, "Disk Media", nullptr),
            persistent_identifier_digest(second, "Disk Media", nullptr));
}

}  // namespace
