// Values of the kernel's device tree that do not fit what is made of them: sizes and counters
// beyond a property's signed 64 bits, signs, blanks and NULs where the kernel writes none, USB ids
// wider than 16 bits, a partition file that holds no number. Each is left out, never wrapped or
// trimmed, and every reader of the tree takes a partition for a partition, and reads its numbers,
// by the same rule.
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/diskarb/disk_operations.h"
#include "platform/diskarb/eject.h"
#include "platform/iokit/block_device_state.h"
#include "platform/iokit/registry.h"
#include "tests/support/sysfs_fixture_registry.h"
#include "tests/support/temp_dir.h"

namespace {

namespace io = platform::iokit;
using platform::Value;

const std::string usbDevice = "devices/pci0000:00/0000:00:14.0/usb2/2-1";
const std::string disk = usbDevice + "/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
const std::string partition = disk + "/sdb1";

// The USB stick's tree with one file of it rewritten.
struct Rewritten {
  Rewritten(const std::string& file, const std::string& text) : fixture("usb_stick") {
    qmtest::write_file(fixture.dir.path() + "/" + file, text + "\n");
  }
  io::SysfsReader sysfs() const { return io::SysfsReader(fixture.dir.path()); }
  const io::Registry& registry() const { return *fixture.registry; }

  qmtest::SysfsFixtureRegistry fixture;
};

// The driver's statistics above the disk.
Value statistics(const io::Registry& registry) {
  io::Entry entry = registry.media_entry("sdb");
  return entry ? entry->parent()->property("Statistics") : Value();
}

TEST(SysfsValues, SizesBeyondTheSignedPropertyLeaveTheMediumOut) {
  struct Case {
    const char* what;
    const char* sectors;
    bool present;
  };
  const Case cases[] = {
      {"the largest size a property holds", "18014398509481983", true},
      {"one sector more", "18014398509481984", false},
      {"the largest number of sectors sysfs can write", "18446744073709551615", false},
      {"a negative count", "-2048", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rewritten tree(partition + "/size", c.sectors);
    const io::Entry entry = tree.registry().media_entry("sdb1");
    const auto state = io::read_block_device(tree.sysfs(), "sdb1");
    EXPECT_EQ(entry != nullptr, c.present);
    EXPECT_EQ(state.has_value(), c.present);
    if (entry && state) {
      EXPECT_GT(entry->property("Size").int_or(-1), 0);
      EXPECT_EQ(static_cast<uint64_t>(entry->property("Size").int_or(-1)), state->size);
    }
  }
}

TEST(SysfsValues, CountersAreUnsignedAndTooLargeOnesAreLeftOut) {
  struct Case {
    const char* what;
    const char* stat;
    std::vector<const char*> keys;  // the statistics present
  };
  const std::vector<const char*> all = {"Bytes (Read)",      "Bytes (Write)",      "Operations (Read)",
                                        "Operations (Write)", "Total Time (Read)", "Total Time (Write)"};
  const Case cases[] = {
      {"the kernel's counters", "120 30 9012 412 4 0 32 8 0 300 420 0 0 0 0", all},
      {"a minus sign", "-120 30 9012 412 4 0 32 8 0 300 420 0 0 0 0", {}},
      {"a sign in a later field", "120 30 9012 412 4 0 -32 8 0 300 420 0 0 0 0", {}},
      {"too few fields", "120 30 9012 412 4 0 32", {}},
      {"sectors read beyond what bytes can count",
       "120 30 18014398509481984 412 4 0 32 8 0 300 420 0 0 0 0",
       {"Bytes (Write)", "Operations (Read)", "Operations (Write)", "Total Time (Read)", "Total Time (Write)"}},
      {"operations beyond a signed counter",
       "9223372036854775808 30 9012 412 4 0 32 8 0 300 420 0 0 0 0",
       {"Bytes (Read)", "Bytes (Write)", "Operations (Write)", "Total Time (Read)", "Total Time (Write)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rewritten tree(disk + "/stat", c.stat);
    const Value found = statistics(tree.registry());
    std::vector<const char*> keys;
    for (const char* key : all) {
      const Value& value = found[key];
      if (value.is_null()) continue;
      keys.push_back(key);
      EXPECT_GE(value.int_or(-1), 0) << key;
    }
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.end()), std::vector<std::string>(c.keys.begin(), c.keys.end()));
  }
}

TEST(SysfsValues, UsbIdsAreSixteenBitHexOrLeftOut) {
  struct Case {
    const char* text;
    int64_t id;  // -1: left out
  };
  const Case cases[] = {{"3a7c", 0x3a7c}, {"3A7C", 0x3a7c}, {"ffff", 0xffff}, {"1ffff", -1},
                        {"-1", -1},       {"-3a7c", -1},    {"3a7c0000000000000000", -1}, {"", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Rewritten tree(usbDevice + "/idVendor", c.text);
    io::Entry entry = tree.registry().media_entry("sdb");
    ASSERT_TRUE(entry);
    io::Entry stick = entry;
    while (stick && stick->name() != "2-1") stick = stick->parent();
    ASSERT_TRUE(stick);
    const Value& id = stick->property("idVendor");
    EXPECT_EQ(id.is_null() ? -1 : id.int_or(-2), c.id);
    EXPECT_EQ(stick->property("idProduct").int_or(-1), 0x0101);
  }
}

// What each reader of the device model makes of sdb1: the registry (a lookup, its enumeration, the
// disk's children), the device state, a disk's partitions, an unmount and an eject of the whole
// disk. The diskutil stand-in and the tool's prepared-drive check read a disk's partitions.
struct Seen {
  std::vector<bool> found;  // by reader, in the order above
  bool partition = false;   // for the registry and the state alike
  std::optional<uint32_t> number;
  std::optional<uint64_t> start;
  std::error_code error;  // any reader's
};

Seen seenOfSdb1(const Rewritten& tree) {
  Seen seen;
  std::error_code ec;
  const io::Entry entry = tree.registry().media_entry("sdb1", ec);
  bool listed = false, child = false;
  for (const io::Entry& e : tree.registry().media_entries(ec)) listed = listed || e->kernel_name() == "sdb1";
  for (const io::Entry& e : tree.registry().child_entries(tree.registry().media_entry("sdb")))
    child = child || e->kernel_name() == "sdb1";
  const auto state = io::read_block_device(tree.sysfs(), "sdb1", ec);
  bool inPartitions = false, inUnmount = false, inEject = false;
  for (const io::BlockDeviceState& p : io::read_partitions(tree.sysfs(), "sdb", ec))
    inPartitions = inPartitions || p.name == "sdb1";
  for (const std::string& name : platform::diskarb::unmount_scope(tree.sysfs(), "sdb", true, ec))
    inUnmount = inUnmount || name == "sdb1";
  platform::diskarb::EjectPlan plan;
  if (int rc = platform::diskarb::plan_eject(tree.sysfs(), "sdb", plan)) ec.assign(rc, std::generic_category());
  for (const io::BlockDeviceState& p : plan.partitions) inEject = inEject || p.name == "sdb1";

  seen.found = {entry != nullptr, listed, child, state.has_value(), inPartitions, inUnmount, inEject};
  seen.partition = entry && entry->kind() == io::EntryKind::partition && state && state->partition;
  if (state) {
    seen.number = state->number;
    seen.start = state->start;
  }
  seen.error = ec;
  return seen;
}

const std::vector<bool> everyReader(7, true);
const std::vector<bool> noReader(7, false);

// A hidden partition is none for any reader, the lists of a disk's partitions included.
TEST(SysfsValues, AHiddenPartitionIsNoMediumForAnyReader) {
  const Seen hidden = seenOfSdb1(Rewritten(partition + "/hidden", "1"));
  EXPECT_EQ(hidden.found, noReader);
  EXPECT_FALSE(hidden.error) << hidden.error.message();
  EXPECT_EQ(seenOfSdb1(Rewritten(partition + "/hidden", "0")).found, everyReader);
}

// Texts that are no number as the kernel writes one: every reader refuses each of them alike.
const std::vector<std::pair<const char*, std::string>> notNumbers = {
    {"a minus sign", "-1"},
    {"a plus sign", "+1"},
    {"a blank before", " 1"},
    {"a blank after", "1 "},
    {"two numbers", "1 2"},
    {"text after a NUL", std::string("12\0 34", 6)},
    {"2^64", "18446744073709551616"},
    {"nothing", ""},
    {"hexadecimal", "0x10"},
};

TEST(SysfsValues, ASizeThatIsNoNumberIsNoMediumForAnyReader) {
  for (const auto& [what, text] : notNumbers) {
    SCOPED_TRACE(what);
    const Seen seen = seenOfSdb1(Rewritten(partition + "/size", text));
    EXPECT_EQ(seen.found, noReader);
    EXPECT_FALSE(seen.error) << seen.error.message();
  }
  const Seen seen = seenOfSdb1(Rewritten(partition + "/size", "1024000"));
  EXPECT_EQ(seen.found, everyReader);
  EXPECT_TRUE(seen.partition);
}

TEST(SysfsValues, AStartThatIsNoNumberIsNoStartForAnyReader) {
  for (const auto& [what, text] : notNumbers) {
    SCOPED_TRACE(what);
    const Seen seen = seenOfSdb1(Rewritten(partition + "/start", text));
    EXPECT_EQ(seen.found, everyReader);
    EXPECT_EQ(seen.start, std::nullopt);
  }
  EXPECT_EQ(seenOfSdb1(Rewritten(partition + "/start", "2048")).start, 2048u * 512);
}

// Whatever the "partition" file holds, the folder is a partition's for every reader; its number is
// one only when the file holds a number from 1 that fits 32 bits.
TEST(SysfsValues, EveryReaderTakesAPartitionFileForAPartitionAndReadsItsNumberAlike) {
  struct Case {
    std::string what;
    std::string text;
    std::optional<uint32_t> number;
  };
  std::vector<Case> cases = {
      {"the first entry", "1", 1u},
      {"an entry past 4096", "5000", 5000u},
      {"the largest number", "4294967295", 4294967295u},
      {"beyond 32 bits", "4294967296", std::nullopt},
      {"entry 0", "0", std::nullopt},
      {"a word", "x", std::nullopt},
  };
  for (const auto& [what, text] : notNumbers) cases.push_back({what, text, std::nullopt});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Seen seen = seenOfSdb1(Rewritten(partition + "/partition", c.text));
    EXPECT_EQ(seen.found, everyReader);
    EXPECT_TRUE(seen.partition);
    EXPECT_EQ(seen.number, c.number);
    EXPECT_FALSE(seen.error) << seen.error.message();
  }

  // A "partition" link that leads nowhere still marks a partition; a folder without one is a disk.
  {
    Rewritten tree(partition + "/ro", "0");
    const std::string file = tree.fixture.dir.path() + "/" + partition + "/partition";
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(symlink("nowhere", file.c_str()), 0);
    const Seen seen = seenOfSdb1(tree);
    EXPECT_EQ(seen.found, everyReader);
    EXPECT_TRUE(seen.partition);
    EXPECT_EQ(seen.number, std::nullopt);
    ASSERT_EQ(unlink(file.c_str()), 0);
    const Seen disk = seenOfSdb1(tree);
    EXPECT_EQ(disk.found, (std::vector<bool>{true, true, false, true, false, false, false}));
    EXPECT_FALSE(disk.partition);
  }
}

TEST(SysfsValues, ABlockSizeBeyondThePropertyIsTheSectorSize) {
  Rewritten tree(disk + "/queue/logical_block_size", "18446744073709551615");
  io::Entry entry = tree.registry().media_entry("sdb");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->property("Preferred Block Size").int_or(-1), 512);
}

}  // namespace
