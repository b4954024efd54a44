// A machine with more block devices than fit in a few thousand names, and a disk with thousands of
// partitions, read through the sysfs root seam: every device is found, by every reader, and the
// lookup of one partition costs no more on a disk with thousands of them than on a small one.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
  EXPECT_EQ(io::read_block_devices(sysfs).size(), all);
  const io::Registry reg = registry();
  const std::vector<io::Entry> entries = reg.media_entries();
  ASSERT_EQ(entries.size(), all);
  EXPECT_EQ(entries[0]->kernel_name(), "loop0");
  EXPECT_EQ(entries[manyPartitions]->kernel_name(), "loop0p" + std::to_string(manyPartitions));
  EXPECT_FALSE(entries[0]->property("Leaf").bool_or(true));
  const std::vector<io::Entry> children = reg.child_entries(entries[0]);
  ASSERT_EQ(children.size(), manyPartitions);
  EXPECT_EQ(children.back()->name(), "Untitled " + std::to_string(manyPartitions));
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
