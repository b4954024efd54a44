// A machine with more block devices than fit in a few thousand names, and a disk with thousands of
// partitions, read through the sysfs root seam: every device is found, by every reader, an unmount
// or an eject of the disk takes all of them, and the lookup of one partition costs no more on a
// disk with thousands of them than on a small one.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/diskarb/disk_operations.h"
#include "platform/diskarb/eject.h"
#include "platform/iokit/block_device_state.h"
#include "platform/iokit/registry.h"
#include "tests/support/fake_block_layer.h"
#include "tests/support/sysfs_fixture_registry.h"

namespace {

namespace io = platform::iokit;
using Clock = std::chrono::steady_clock;

// More partitions than a listing of 4,096 names holds; with its disk and the small disk, more
// names than that in the block class too.
constexpr unsigned manyPartitions = 4200;
constexpr unsigned fewPartitions = 16;

class ManyDevicesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    layer_ = new qmtest::FakeBlockLayer;
    layer_->add_disk("loop0", 1 << 20, 10);
    for (unsigned n = 1; n <= manyPartitions; ++n) layer_->add_partition("loop0", n, 64);
    layer_->add_disk("loop1", 4096, 11);
    for (unsigned n = 1; n <= fewPartitions; ++n) layer_->add_partition("loop1", n, 64);
  }
  static void TearDownTestSuite() {
    delete layer_;
    layer_ = nullptr;
  }

  io::Registry registry() const {
    return io::Registry(layer_->sysfs(), std::make_shared<qmtest::CannedMediumProbe>(qmtest::CannedProbeValues{}));
  }

  static qmtest::FakeBlockLayer* layer_;
};

qmtest::FakeBlockLayer* ManyDevicesTest::layer_ = nullptr;

TEST_F(ManyDevicesTest, EveryDeviceIsFoundByEveryReader) {
  const size_t all = 2 + manyPartitions + fewPartitions;
  const io::SysfsReader sysfs = layer_->sysfs();
  // The discovery of the device tracker, and the registry's own walks of the block class and of a
  // disk's folder.
  const io::BlockDeviceListing listing = io::read_block_devices(sysfs);
  EXPECT_TRUE(listing.complete());
  EXPECT_EQ(listing.devices.size(), all);
  const io::Registry reg = registry();
  std::error_code ec;
  const std::vector<io::Entry> entries = reg.media_entries(ec);
  EXPECT_FALSE(ec) << ec.message();
  ASSERT_EQ(entries.size(), all);
  EXPECT_EQ(entries[0]->kernel_name(), "loop0");
  EXPECT_EQ(entries[manyPartitions]->kernel_name(), "loop0p" + std::to_string(manyPartitions));
  EXPECT_FALSE(entries[0]->property("Leaf").bool_or(true));
  const std::vector<io::Entry> children = reg.child_entries(entries[0]);
  ASSERT_EQ(children.size(), manyPartitions);
  EXPECT_EQ(children.back()->name(), "Untitled " + std::to_string(manyPartitions));
  // A disk's partitions as the diskutil stand-in and the tool's prepared-drive check read them.
  const std::vector<io::BlockDeviceState> partitions = io::read_partitions(sysfs, "loop0", ec);
  EXPECT_FALSE(ec) << ec.message();
  ASSERT_EQ(partitions.size(), manyPartitions);
  EXPECT_EQ(partitions.back().number, manyPartitions);
}

// Unmounting or ejecting a disk takes every partition of it, the last of thousands too: an unmount
// that missed one would leave its volume mounted, an eject would leave its node behind.
TEST_F(ManyDevicesTest, AnUnmountOrAnEjectOfTheDiskCoversEveryPartition) {
  const io::SysfsReader sysfs = layer_->sysfs();
  std::error_code ec;
  const std::vector<std::string> scope = platform::diskarb::unmount_scope(sysfs, "loop0p17", true, ec);
  EXPECT_FALSE(ec) << ec.message();
  ASSERT_EQ(scope.size(), 1 + manyPartitions);
  EXPECT_EQ(scope.front(), "loop0");
  EXPECT_EQ(scope.back(), "loop0p" + std::to_string(manyPartitions));
  EXPECT_EQ(platform::diskarb::unmount_scope(sysfs, "loop0p17", false, ec), std::vector<std::string>{"loop0p17"});

  platform::diskarb::EjectPlan plan;
  ASSERT_EQ(platform::diskarb::plan_eject(sysfs, "loop0p" + std::to_string(manyPartitions), plan), 0);
  EXPECT_EQ(plan.disk.name, "loop0");
  EXPECT_EQ(plan.method, platform::diskarb::EjectMethod::detach_loop);
  ASSERT_EQ(plan.partitions.size(), manyPartitions);
  std::vector<uint32_t> numbers;
  for (const io::BlockDeviceState& p : plan.partitions) numbers.push_back(p.number.value_or(0));
  std::sort(numbers.begin(), numbers.end());
  for (unsigned n = 1; n <= manyPartitions; ++n) ASSERT_EQ(numbers[n - 1], n) << "partition number " << n;
}

// The registry looks a medium up on every event about it, so a disk's partitions are looked up
// one by one as they come: each lookup must not walk all the others.
TEST_F(ManyDevicesTest, LookingUpAPartitionCostsTheSameHoweverManyItsDiskHas) {
  const io::Registry reg = registry();
  // The fastest of a few rounds of looking up `count` partitions of `disk`, per lookup.
  auto per_lookup = [&](const std::string& disk) {
    Clock::duration best = Clock::duration::max();
    for (int round = 0; round < 5; ++round) {
      const Clock::time_point begin = Clock::now();
      for (unsigned n = 1; n <= fewPartitions; ++n) {
        io::Entry entry = reg.media_entry(disk + "p" + std::to_string(n));
        EXPECT_TRUE(entry && entry->parent() && entry->parent()->kernel_name() == disk);
      }
      best = std::min(best, Clock::now() - begin);
    }
    return std::chrono::duration<double>(best).count() / fewPartitions;
  };
  const double small = per_lookup("loop1");
  const double large = per_lookup("loop0");
  // A lookup that listed the disk's folder would cost hundreds of times more on the large disk.
  EXPECT_LT(large, 10 * small) << "per lookup: " << small * 1e6 << " us with " << fewPartitions << " partitions, "
                               << large * 1e6 << " us with " << manyPartitions;
}

}  // namespace
