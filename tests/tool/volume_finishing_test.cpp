/*
 * Runs finish_cloned_volume on four destinations that it must refuse and checks the stored error,
 * its message and the step log's last line for each. One is a formatted volume in an image file,
 * whose hash is compared again after the four runs.
 */
#include "tool/volume_finishing.h"

#include <cerrno>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/hfs_volume_sources.h"
#include "tests/support/oracle_tools.h"
#include "tests/support/step_log_file.h"
#include "tests/support/temp_dir.h"

namespace {

// Only a block device is finished: a volume in an image file is refused and left as it was, as
// is anything else that is no block device.
TEST(VolumeFinishing, FailuresCarryCode10AndFailTheStep) {
  qmtest::TempDir dir;
  hfsplus::FormatOptions format;
  format.target = dir.file("volume.img");
  format.size = 8 << 20;
  format.volume_name = "Recovery System";
  qmtest::format_or_throw(format);
  const std::string before = qmtest::sha256_of(format.target);
  struct Case {
    std::string destination;
    std::string message;
  } cases[] = {
      {dir.file("missing.img"), "Failed to open disk: No such file or directory."},
      {format.target, "Failed to open disk: Invalid argument."},
      {dir.path(), "Failed to open disk: Is a directory."},
      {"/dev/null", "Failed to open disk: Invalid argument."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    qmtest::StepLogFile log;
    std::shared_ptr<KV::Error> error;
    {
      // The inner block ends the scope before the log is read, so the last line checked below is
      // the one left after the step has closed.
      LogScope scope(log.context(), "auto");
      EXPECT_FALSE(finish_cloned_volume(log.context(), scope, c.destination, "Ondavia", &error));
    }
    // Fatal, because the next lines dereference the error; a null one ends the test with the
    // remaining cases not run.
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, 10);
    EXPECT_EQ(error->message.str(), c.message);
    EXPECT_EQ(log.lines().back(), "[E]   failed: finalize");
  }
  EXPECT_EQ(qmtest::sha256_of(format.target), before);
}

}  // namespace
