// Boot media and URL lookup on this machine: the medium of "/" against findmnt, the firmware's
// boot variable on a machine without EFI, and the media of files on a mounted loop volume.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "media/media.h"
#include "media/media_controller.h"
#include "platform/cf/string.h"
#include "platform/cf/url.h"
#include "platform/iokit/registry.h"
#include "tests/media/media_fakes.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/log_capture.h"
#include "tests/support/mount.h"
#include "tests/support/root_device.h"
#include "tests/support/temp_dir.h"
#include "tests/support/volume_disk.h"

namespace {

namespace cf = platform::cf;

// Resolves device names, root mounts and file paths on the running machine to media and checks
// that the lookups agree on one medium. A test makes the expected medium with mediaOf, which goes
// through the shared controller, and compares it with what mediaForPath finds through a file URL.
// The medium must be made first, because a path whose volume has no registered medium gives null.
// The tests skip when the tools, the rights or the kind of root mount they need are absent.
class LiveBootMedia : public MediaControllerTest {
 protected:
  // The medium of a device of this machine, made over the machine's registry (its disk first).
  std::shared_ptr<KVMedia> mediaOf(const std::string& name) {
    platform::iokit::Entry entry = platform::iokit::Registry::system().media_entry(name);
    EXPECT_NE(entry, nullptr) << name;
    if (!entry) return nullptr;
    std::shared_ptr<KVMedia> media = controller()->createMediaWithIOService(entry, entry->properties());
    // Links made during creation are strong both ways, so tree_ is told of the medium at once and
    // undoes them when the fixture goes.
    if (media) tree_.undoLinkOf(media);
    return media;
  }
  // The medium of a file URL of `path`.
  static std::shared_ptr<KVMedia> mediaForPath(const std::string& path) {
    cf::Ref<cf::String> text(cf::String::create_with_cstring(path.c_str()));
    cf::Ref<cf::URL> url(cf::URL::create_with_file_system_path(text.get(), false));
    EXPECT_NE(url.get(), nullptr) << path;
    return url.get() ? KVMedia::mediaForURL(*url.get()) : nullptr;
  }

  TreeLinks tree_;
};

TEST_F(LiveBootMedia, RootMediumIsTheDeviceFindmntNamesForRoot) {
  QM_REQUIRE_PROGRAM("findmnt");
  const std::string source = qmtest::check_output_trimmed({"findmnt", "-n", "-o", "SOURCE", "/"});
  // rfind with position 0 is a prefix test: a source such as "overlay" names no device node and
  // ends the test here.
  if (source.rfind("/dev/", 0) != 0) GTEST_SKIP() << "\"/\" is on no block device: " << source;
  // Drops the five characters of "/dev/", so "/dev/sda1" becomes "sda1".
  const std::string name = source.substr(5);
  EXPECT_EQ(qmtest::root_device_name(), name);
  const std::shared_ptr<KVMedia> root = mediaOf(name);
  ASSERT_NE(root, nullptr);

  EXPECT_EQ(KVMedia::possbileBootMediaForRootMedia(), root);
  EXPECT_EQ(mediaForPath("/etc/hostname"), root);
  EXPECT_EQ(mediaForPath("/etc/not yet"), root) << "the volume of the folder it would be in";

  // The skip comes after the root checks so that they run on machines with EFI too; only the log
  // check below needs a machine without it.
  if (std::filesystem::exists("/sys/firmware/efi/efivars")) GTEST_SKIP() << "a machine with EFI";
  qmtest::LogCapture log;
  EXPECT_EQ(KVMedia::nvramBootMedia(), nullptr);
  EXPECT_EQ(log.text(), "[2] Missing AppleEFINVRAM IOService.\n");
}

TEST_F(LiveBootMedia, FilesOnAMountedVolumeBelongToItsMedium) {
  QM_REQUIRE_ROOT();
  for (const char* program : {"sfdisk", "mkfs.ext4", "partx"}) QM_REQUIRE_PROGRAM(program);
  qmtest::TempDir dir;
  const std::unique_ptr<qmtest::LoopDevice> loop =
      qmtest::make_volume_disk(dir.file("disk.img"), 32 << 20, "gpt", {{"name=\"Linux Data\"", "ext4"}});
  // A fatal assertion inside a helper leaves only that helper, so the test has to stop itself
  // before it uses loop.
  if (HasFatalFailure()) return;
  // The space cannot stand bare in a URL, so each lookup below also depends on the path being
  // escaped and read back correctly.
  const std::string where = dir.file("mounted volume");
  ASSERT_EQ(mkdir(where.c_str(), 0755), 0);
  qmtest::Mount mount(loop->partition(1), where, "ext4");
  ASSERT_TRUE(mount.ok());
  qmtest::write_file(where + "/file", "x");
  ASSERT_EQ(mkdir((where + "/folder").c_str(), 0755), 0);

  // The whole disk is made before its partition; the result is not needed, only its registration.
  mediaOf(loop->name());
  const std::shared_ptr<KVMedia> volume = mediaOf(loop->name() + "p1");
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(mediaForPath(where + "/file"), volume);
  EXPECT_EQ(mediaForPath(where + "/folder"), volume);
  EXPECT_EQ(mediaForPath(where + "/not yet"), volume);
  EXPECT_EQ(mediaForPath(where), volume);
  EXPECT_EQ(mediaForPath(dir.file("beside the volume")), nullptr)
      << "the volume of the temporary folder is no registered medium here";
}

}  // namespace
