// Values of the kernel's device tree that do not fit what is made of them: sizes and counters
// beyond a property's signed 64 bits, signs where the kernel writes none, USB ids wider than 16
// bits, a partition file that holds no number. Each is left out, never wrapped, and every reader
// of the tree takes a partition for a partition by the same rule.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

TEST(SysfsValues, APartitionFileWithoutANumberStillMakesAPartitionForEveryReader) {
  for (const char* text : {"x", "-1", "4294967296", ""}) {
    SCOPED_TRACE(std::string("partition = \"") + text + "\"");
    Rewritten tree(partition + "/partition", text);
    const auto state = io::read_block_device(tree.sysfs(), "sdb1");
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->partition);
    EXPECT_EQ(state->disk, "sdb");
    EXPECT_EQ(state->number, std::nullopt);
    EXPECT_EQ(io::read_partitions(tree.sysfs(), "sdb").size(), 2u);

    const io::Entry entry = tree.registry().media_entry("sdb1");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->kind(), io::EntryKind::partition);
    EXPECT_EQ(entry->parent()->kernel_name(), "sdb");
    EXPECT_EQ(tree.registry().child_entries(entry->parent()).size(), 2u);
    EXPECT_EQ(tree.registry().media_entries().size(), 3u);
  }
}

TEST(SysfsValues, ABlockSizeBeyondThePropertyIsTheSectorSize) {
  Rewritten tree(disk + "/queue/logical_block_size", "18446744073709551615");
  io::Entry entry = tree.registry().media_entry("sdb");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->property("Preferred Block Size").int_or(-1), 512);
}

}  // namespace
