#include "tool/volume_finishing.h"

#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/environment.h"
#include "tests/support/hfs_checker.h"
#include "tests/support/hfs_volume_sources.h"
#include "tests/support/oracle_tools.h"
#include "tests/support/step_log_file.h"
#include "tests/support/temp_dir.h"

namespace {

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
    hfsplus::FormatOptions format;
    format.target = image;
    format.size = 8 << 20;
    format.volume_name = "Recovery System";
    format.journaled = true;
    qmtest::format_or_throw(format);
    ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(c.file_bytes)), 0);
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
