// The last pass of the search reads a partition's first bytes before it mounts it: that read,
// interrupted as the run is canceled, is not made again (as the volumes' calls in
// interrupted_calls_test.cpp). Only a block device is probed, so the partition is a loop device.
#include <sys/syscall.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/cancellation.h"
#include "tests/support/environment.h"
#include "tests/support/failing_calls.h"
#include "tests/support/forked_child.h"
#include "tests/support/loop_device.h"
#include "tests/support/temp_dir.h"
#include "tool/recovery_search.h"

namespace {

TEST(RecoverySearchProbe, AnInterruptedReadIsNotRepeatedOnceTheRunIsCanceled) {
  QM_REQUIRE_ROOT();
  qmtest::TempDir dir;
  // An HFS+ signature at byte 1024: the probe answers yes when it gets to read it.
  std::string image(1 << 20, '\0');
  image.replace(1024, 2, "H+");
  qmtest::write_file(dir.file("partition.img"), image);
  qmtest::LoopDevice partition(dir.file("partition.img"), 0, false, true);
  ASSERT_TRUE(partition.ok());
  ASSERT_TRUE(has_hfsplus_signature(partition.device()));

  auto in_child = [&] {
    qmtest::CallFailure interrupted;
    interrupted.calls = {SYS_pread64};
    interrupted.descriptor_path = partition.device();
    interrupted.on_first = platform::cancellation::request;
    qmtest::FailingCalls failing(interrupted);
    ASSERT_TRUE(failing.ok());
    EXPECT_FALSE(has_hfsplus_signature(partition.device()));
    EXPECT_EQ(failing.failed(), 1) << "times the read was made";
  };
  EXPECT_TRUE(qmtest::run_in_child(in_child));
}

}  // namespace
