// The finishing on loop devices: the cloned volume grown, renamed and re-identified; a canceled
// run edits nothing; a device that something of is mounted is never opened for writing; and a
// device that loses the edits when they are flushed, or reports so at its close, fails the step.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/cancellation.h"
#include "tests/support/busy_disk.h"
#include "tests/support/environment.h"
#include "tests/support/hfs_checker.h"
#include "tests/support/hfs_volume_sources.h"
#include "tests/support/loop_device.h"
#include "tests/support/oracle_tools.h"
#include "tests/support/scratch_volume.h"
#include "tests/support/step_log_file.h"
#include "tests/support/temp_dir.h"
#include "tool/volume_finishing.h"

namespace {

// While set, close(2) of this test program fails for the file whose path ends with it: the file
// is closed, then the call reports EIO, as a device does whose write-back fails only when its
// last handle goes.
const char* failing_close_suffix = nullptr;

}  // namespace

extern "C" int close(int fd) {
  bool fail = false;
  if (failing_close_suffix != nullptr) {
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target);
    fail = n > 0 && std::string_view(target, static_cast<size_t>(n)).ends_with(failing_close_suffix);
  }
  const int closed = static_cast<int>(syscall(SYS_close, fd));
  if (closed != 0 || !fail) return closed;
  errno = EIO;
  return -1;
}

namespace {

// A journaled volume of 8 MiB named as a recovery image's, as the clone leaves it in a file of
// `file_bytes`.
void make_cloned_volume(const std::string& path, uint64_t file_bytes) {
  hfsplus::FormatOptions format;
  format.target = path;
  format.size = 8 << 20;
  format.volume_name = "Recovery System";
  format.journaled = true;
  qmtest::format_or_throw(format);
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(file_bytes)), 0);
}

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

// A cloned volume of 8 MiB on a loop device over a file of `file_bytes`, finished as the chain
// finishes it.
TEST(VolumeFinishingDevice, GrowsRenamesAndReidentifiesTheClonedVolume) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("blkid");
  struct Case {
    const char* name;
    uint64_t file_bytes;
  } cases[] = {
      {"a destination larger than the volume", 16 << 20},
      // Nothing to grow: the editor would refuse a resize to the same size.
      {"a volume that fills the destination", 8 << 20},
      {"a destination less than a block larger", (8 << 20) + 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::TempDir dir;
    const std::string image = dir.file("volume.img");
    make_cloned_volume(image, c.file_bytes);
    const std::string uuid_before = qmtest::blkid_probe(image)["UUID"];
    {
      qmtest::LoopDevice loop(image);
      ASSERT_TRUE(loop.ok());
      bool ok = false;
      std::string last_line;
      EXPECT_EQ(finish(loop.device(), ok, last_line), nullptr);
      EXPECT_TRUE(ok) << last_line;
    }
    std::map<std::string, std::string> probe = qmtest::blkid_probe(image);
    EXPECT_EQ(probe["LABEL"], "Ondavia");
    EXPECT_NE(probe["UUID"], uuid_before);
    EXPECT_EQ(qmtest::describe(qmtest::check_hfsplus(image)), "");
  }
}

// A run canceled before the finishing: not one edit is made, and the step fails as canceled.
TEST(VolumeFinishingDevice, ACanceledRunEditsNothing) {
  QM_REQUIRE_ROOT();
  qmtest::TempDir dir;
  const std::string image = dir.file("volume.img");
  make_cloned_volume(image, 16 << 20);
  const std::string before = qmtest::sha256_of(image);
  {
    qmtest::LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    bool ok = true;
    std::string last_line;
    platform::cancellation::request();
    const std::shared_ptr<KV::Error> error = finish(loop.device(), ok, last_line);
    platform::cancellation::testing::reset();
    EXPECT_FALSE(ok);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, 1);
    EXPECT_EQ(error->message.str(), "User canceled.");
    EXPECT_EQ(last_line, "[E]   failed: canceled");
  }
  EXPECT_EQ(qmtest::sha256_of(image), before);
}

// Every edit went through, but the device reports at its close that they did not all reach it:
// the volume is not finished.
TEST(VolumeFinishingDevice, ACloseThatFailsIsTheStepsFailure) {
  QM_REQUIRE_ROOT();
  qmtest::TempDir dir;
  make_cloned_volume(dir.file("volume.img"), 16 << 20);
  qmtest::LoopDevice loop(dir.file("volume.img"));
  ASSERT_TRUE(loop.ok());

  bool ok = true;
  std::string last_line;
  failing_close_suffix = loop.device().c_str();
  const std::shared_ptr<KV::Error> error = finish(loop.device(), ok, last_line);
  failing_close_suffix = nullptr;
  EXPECT_FALSE(ok);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 10);
  EXPECT_EQ(error->message.str(), "Failed to close disk: Input/output error.");
  EXPECT_EQ(last_line, "[E]   failed: finalize");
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
