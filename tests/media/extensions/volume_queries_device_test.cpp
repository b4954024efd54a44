// The names and file-size limits of mounted volumes.
#include "media/extensions/volume_queries.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/scratch_volume.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(VolumeQueriesOnDevices, NameOfTheVolume) {
  // Mounting a file system needs root, and the label needs the ext4 tools.
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("mkfs.ext4");
  QM_REQUIRE_PROGRAM("e2label");
  qmtest::ScratchVolume labelled("ext4", 8ull << 20);
  ASSERT_TRUE(labelled.ok());
  // The label is written to the device, so the device behind the mount point is looked up first.
  const std::string device =
      qmtest::check_output({"findmnt", "--noheadings", "--output", "SOURCE", "--mountpoint", labelled.root()});
  // The output of findmnt ends with a newline, which must not become part of the device name.
  qmtest::check_output({"e2label", device.substr(0, device.find('\n')), "Travel Disk"});
  qmtest::ScratchVolume unlabelled("ext4", 8ull << 20);
  ASSERT_TRUE(unlabelled.ok());
  // tmpfs lives in memory and has no device to carry a label, so the name falls back to the mount
  // folder.
  qmtest::ScratchVolume memory("tmpfs", 1ull << 20);
  ASSERT_TRUE(memory.ok());
  // A file below the root shows that any path on the volume will do.
  qmtest::write_file(labelled.file("inside"), "");

  struct Case {
    const char* name;
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"the label of the file system", labelled.file("inside"), "Travel Disk"},
      {"the root of a labelled volume", labelled.root(), "Travel Disk"},
      {"no label: the folder it is mounted on", unlabelled.root(), "volume"},
      {"a volume without a device", memory.root(), "volume"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KV::volume_name_at_path(c.path), c.expected);
  }
  EXPECT_TRUE(KV::volume_supports_large_files(labelled.file("inside")));
}

}  // namespace
