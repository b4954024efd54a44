// Loop devices of the tests: partition nodes that an earlier, interrupted user left on a loop
// number are gone before the number is handed out, and whatever a test attached and added goes on
// every way out. Each case holds the machine's loop numbers while it looks, so that no other test
// takes the number between the step and the check.
#include "tests/support/loop_device.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/temp_dir.h"

namespace qmtest {
namespace {

using Nodes = std::vector<std::string>;

class LoopDeviceHygiene : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE_ROOT();
    for (const char* program : {"sfdisk", "partx", "losetup"}) QM_REQUIRE_PROGRAM(program);
    make_gpt_image(two_partitions_, 64 << 20, {16, 16});
    make_gpt_image(one_partition_, 32 << 20, {8});
  }

  TempDir dir_;
  const std::string two_partitions_ = dir_.file("two.img");
  const std::string one_partition_ = dir_.file("one.img");
};

// A run killed between its detach and the removal of its partition nodes leaves them on a free
// number (the kernel keeps nodes added by hand after a detach), and the next user of the number
// would meet them: partx refuses to add its own, an eject finds the disk busy.
TEST_F(LoopDeviceHygiene, AnAttachClearsThePartitionNodesThatAnInterruptedUserLeftOnItsNumber) {
  LoopNumbersLock numbers;
  std::string left;
  {
    LoopDevice interrupted(two_partitions_);
    ASSERT_TRUE(interrupted.ok());
    ASSERT_EQ(run({"partx", "-a", interrupted.device()}).status, 0);
    left = interrupted.device();
    ASSERT_EQ(run({"losetup", "-d", left}).status, 0);
    interrupted.disown();
  }
  ASSERT_EQ(partition_nodes(left), (Nodes{left + "p1", left + "p2"}));

  // losetup hands out the lowest free number: those below it are taken, and kept, until it comes.
  std::vector<std::unique_ptr<LoopDevice>> taken;
  while (taken.size() < 64) {
    taken.push_back(std::make_unique<LoopDevice>(one_partition_));
    if (!taken.back()->ok() || taken.back()->device() == left) break;
  }
  ASSERT_TRUE(taken.back()->ok());
  ASSERT_EQ(taken.back()->device(), left) << "the number never came back";
  EXPECT_EQ(partition_nodes(left), Nodes{}) << "the interrupted user's nodes are gone";
  ASSERT_EQ(run({"partx", "-a", left}).status, 0) << "partx adds the new image's own";
  EXPECT_EQ(partition_nodes(left), Nodes{left + "p1"});
}

// A test that fails an assertion leaves its body early: its device and the partition nodes it
// added go all the same.
TEST_F(LoopDeviceHygiene, WhatATestAttachedAndAddedGoesOnEveryWayOutAFailedAssertionIncluded) {
  LoopNumbersLock numbers;
  std::string device;
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter intercepted(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    [&] {
      LoopDevice loop(two_partitions_, 0, true);
      ASSERT_TRUE(loop.ok());
      device = loop.device();
      ASSERT_EQ(partition_nodes(device).size(), 2u);
      ASSERT_TRUE(false) << "the test's own failure, which leaves its body here";
    }();
  }
  ASSERT_EQ(failures.size(), 1) << "only the test's own failure";
  EXPECT_TRUE(failures.GetTestPartResult(0).fatally_failed());
  ASSERT_FALSE(device.empty());
  EXPECT_EQ(loop_backing_file(device), "");
  EXPECT_EQ(partition_nodes(device), Nodes{});
}

// A test that detaches its device itself keeps the nodes that outlive the detach, and the number,
// to itself while it looks at them; they go with it, also when the test ended before its detach.
TEST_F(LoopDeviceHygiene, ANumberThatATestDetachedItselfIsClearedWhenTheTestLetsItGo) {
  LoopNumbersLock numbers;
  for (const bool detached_by_the_test : {true, false}) {
    SCOPED_TRACE(detached_by_the_test ? "detached by the test" : "the test ended before its detach");
    std::string device;
    {
      LoopDevice loop(two_partitions_);
      ASSERT_TRUE(loop.ok());
      device = loop.device();
      ASSERT_EQ(run({"partx", "-a", device}).status, 0);
      DetachedLoopNumber detached(loop);
      EXPECT_EQ(detached.device(), device);
      if (detached_by_the_test) {
        ASSERT_EQ(run({"losetup", "-d", device}).status, 0);
        EXPECT_EQ(partition_nodes(device), (Nodes{device + "p1", device + "p2"})) << "they outlive the detach";
      }
    }
    EXPECT_EQ(loop_backing_file(device), "");
    EXPECT_EQ(partition_nodes(device), Nodes{});
  }
}

}  // namespace
}  // namespace qmtest
