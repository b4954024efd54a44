#include "tool/volume_finishing.h"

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
#include "tests/support/environment.h"
#include "tests/support/hfs_checker.h"
#include "tests/support/hfs_volume_sources.h"
#include "tests/support/oracle_tools.h"
#include "tests/support/step_log_file.h"
#include "tests/support/temp_dir.h"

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

// A cloned volume of 8 MiB in an image file of `file_bytes`, finished as the chain finishes it.
TEST(VolumeFinishing, GrowsRenamesAndReidentifiesTheClonedVolume) {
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

    qmtest::StepLogFile log;
    std::shared_ptr<KV::Error> error;
    {
      LogScope scope(log.context(), "auto");
      EXPECT_TRUE(finish_cloned_volume(log.context(), scope, image, "Ondavia", &error));
    }
    EXPECT_EQ(error, nullptr);
    std::map<std::string, std::string> probe = qmtest::blkid_probe(image);
    EXPECT_EQ(probe["LABEL"], "Ondavia");
    EXPECT_NE(probe["UUID"], uuid_before);
    EXPECT_EQ(qmtest::describe(qmtest::check_hfsplus(image)), "");
  }
}

// Every edit went through, but the device reports at its close that they did not all reach it:
// the volume is not finished.
TEST(VolumeFinishing, ACloseThatFailsIsTheStepsFailure) {
  qmtest::TempDir dir;
  const std::string image = dir.file("refuses-at-close.img");
  make_cloned_volume(image, 16 << 20);

  qmtest::StepLogFile log;
  std::shared_ptr<KV::Error> error;
  bool finished = true;
  failing_close_suffix = "/refuses-at-close.img";
  {
    LogScope scope(log.context(), "auto");
    finished = finish_cloned_volume(log.context(), scope, image, "Ondavia", &error);
  }
  failing_close_suffix = nullptr;
  EXPECT_FALSE(finished);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 10);
  EXPECT_EQ(error->message.str(), "Failed to close disk: Input/output error.");
  EXPECT_EQ(log.lines().back(), "[E]   failed: finalize");
}

TEST(VolumeFinishing, FailuresCarryCode10AndFailTheStep) {
  qmtest::TempDir dir;
  qmtest::write_file(dir.file("zeros.img"), std::string(1 << 20, '\0'));
  struct Case {
    std::string destination;
    std::string message;
  } cases[] = {
      {dir.file("missing.img"), "Failed to open disk: No such file or directory."},
      {dir.file("zeros.img"), "Failed to open file system: 22."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    qmtest::StepLogFile log;
    std::shared_ptr<KV::Error> error;
    {
      LogScope scope(log.context(), "auto");
      EXPECT_FALSE(finish_cloned_volume(log.context(), scope, c.destination, "Ondavia", &error));
    }
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, 10);
    EXPECT_EQ(error->message.str(), c.message);
    EXPECT_EQ(log.lines().back(), "[E]   failed: finalize");
  }
}

}  // namespace

namespace {

// A run canceled before the finishing: not one edit is made, and the step fails as canceled.
TEST(VolumeFinishing, ACanceledRunEditsNothing) {
  QM_REQUIRE_PROGRAM("blkid");
  qmtest::TempDir dir;
  const std::string image = dir.file("volume.img");
  make_cloned_volume(image, 16 << 20);
  const std::string before = qmtest::read_file(image);

  qmtest::StepLogFile log;
  std::shared_ptr<KV::Error> error;
  bool finished = true;
  platform::cancellation::request();
  {
    LogScope scope(log.context(), "auto");
    finished = finish_cloned_volume(log.context(), scope, image, "Ondavia", &error);
  }
  platform::cancellation::testing::reset();
  EXPECT_FALSE(finished);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 1);
  EXPECT_EQ(error->message.str(), "User canceled.");
  EXPECT_EQ(log.lines().back(), "[E]   failed: canceled");
  EXPECT_TRUE(qmtest::read_file(image) == before);
}

}  // namespace
