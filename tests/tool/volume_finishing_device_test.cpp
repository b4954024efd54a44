// The finishing on loop devices: a device that something of is mounted is never opened for
// writing, and a device that loses the edits when they are flushed fails the step.
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/busy_disk.h"
#include "tests/support/environment.h"
#include "tests/support/hfs_volume_sources.h"
#include "tests/support/loop_device.h"
#include "tests/support/oracle_tools.h"
#include "tests/support/scratch_volume.h"
#include "tests/support/step_log_file.h"
#include "tests/support/temp_dir.h"
#include "tool/volume_finishing.h"

namespace {

// Runs the finishing on `destination` in a step of its own; the error it left.
std::shared_ptr<KV::Error> finish(const std::string& destination, bool& ok, std::string& last_line) {
  qmtest::StepLogFile log;
  std::shared_ptr<KV::Error> error;
  {
    LogScope scope(log.context(), "auto");
    ok = finish_cloned_volume(log.context(), scope, destination, "Ondavia", &error);
  }
  last_line = log.lines().back();
  return error;
}

// Neither a disk one of whose partitions is mounted, nor that partition, nor a link to it is
// opened for writing.
TEST(VolumeFinishingDevice, ADeviceInUseIsRefusedAndKeepsEveryByte) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("sfdisk");
  QM_REQUIRE_PROGRAM("mkfs.ext4");
  qmtest::BusyDisk disk;
  ASSERT_TRUE(disk.ok());
  const std::string before = qmtest::sha256_of(disk.device());

  for (const std::string& destination : {disk.device(), disk.mounted_partition(), disk.link()}) {
    SCOPED_TRACE(destination);
    bool ok = true;
    std::string last_line;
    const std::shared_ptr<KV::Error> error = finish(destination, ok, last_line);
    EXPECT_FALSE(ok);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, 10);
    EXPECT_EQ(error->message.str(), "Failed to open disk: Device or resource busy.");
    EXPECT_EQ(last_line, "[E]   failed: finalize");
  }
  EXPECT_EQ(qmtest::sha256_of(disk.device()), before);
}

// The device's backing file lies on a full file system: the edits land in the device's cache
// and are lost when it is flushed. The step fails; it does not report a finished volume.
TEST(VolumeFinishingDevice, EditsLostAtTheFlushFailTheStep) {
  QM_REQUIRE_ROOT();
  qmtest::ScratchVolume small("tmpfs", 10ull << 20);
  ASSERT_TRUE(small.ok());
  hfsplus::FormatOptions format;
  format.target = small.file("volume.img");
  format.size = 8 << 20;
  format.volume_name = "Recovery System";
  format.journaled = true;
  qmtest::format_or_throw(format);
  // Room for the volume to grow into, which the full file system cannot back.
  ASSERT_EQ(truncate(format.target.c_str(), 16 << 20), 0);
  qmtest::fill_volume(small.root());
  qmtest::LoopDevice loop(format.target);
  ASSERT_TRUE(loop.ok());

  bool ok = true;
  std::string last_line;
  const std::shared_ptr<KV::Error> error = finish(loop.device(), ok, last_line);
  EXPECT_FALSE(ok);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 10);
  EXPECT_EQ(error->message.str(), "Failed to resize file system: 5.");
  EXPECT_EQ(last_line, "[E]   failed: finalize");
}

}  // namespace
