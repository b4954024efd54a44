// Boot media and URL lookup on this machine: the medium of "/" against findmnt, the firmware's
// boot device among this machine's media (with and without EFI, through the folder of firmware
// variables the controller reads), and the media of files on a mounted loop volume.
#include <sys/stat.h>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "media/medium/media.h"
#include "media/registry/media_controller.h"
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

class LiveBootMedia : public MediaControllerTest {
 protected:
  // The medium of a device of this machine, made over the machine's registry (its disk first).
  std::shared_ptr<KVMedia> mediaOf(const std::string& name) {
    platform::iokit::Entry entry = platform::iokit::Registry::system().media_entry(name);
    EXPECT_NE(entry, nullptr) << name;
    if (!entry) return nullptr;
    std::shared_ptr<KVMedia> media = controller()->createMediaWithIOService(entry, entry->properties());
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

// The kernel name of the device that holds "/" as findmnt names it; empty when "/" is on no block
// device (a container's overlay, tmpfs, a network file system).
std::string rootDeviceByFindmnt() {
  const std::string source = qmtest::check_output_trimmed({"findmnt", "-n", "-o", "SOURCE", "/"});
  return source.rfind("/dev/", 0) == 0 ? source.substr(5) : "";
}

// A "/" on no block device has no medium; the unit tests show that on a machine of their own.
TEST_F(LiveBootMedia, RootMediumIsTheDeviceFindmntNamesForRoot) {
  QM_REQUIRE_PROGRAM("findmnt");
  const std::string name = rootDeviceByFindmnt();
  QM_REQUIRE(!name.empty(), "\"/\" on a block device");
  EXPECT_EQ(qmtest::root_device_name(), name);
  const std::shared_ptr<KVMedia> root = mediaOf(name);
  ASSERT_NE(root, nullptr);

  EXPECT_EQ(KVMedia::possbileBootMediaForRootMedia(), root);
  EXPECT_EQ(mediaForPath("/etc/hostname"), root);
  EXPECT_EQ(mediaForPath("/etc/not yet"), root) << "the volume of the folder it would be in";
}

// The firmware's boot device among this machine's media, read from the folder of firmware
// variables that the controller is given (tests/fixtures/efivars), whatever this machine's
// firmware is: a disk of the test's own has the partition that the variable names.
struct FirmwareCase {
  const char* name;
  const char* efivars;  // a folder of tests/fixtures/efivars; "none" is missing
  enum { none, namedPartition, rootMedium } answer;
  const char* warning;  // a text the log holds
};

// Named by its case alone: the test's name stays the same from one build to the next.
void PrintTo(const FirmwareCase& c, std::ostream* out) { *out << c.name; }

class LiveFirmwareBootMedia : public LiveBootMedia, public ::testing::WithParamInterface<FirmwareCase> {};

TEST_P(LiveFirmwareBootMedia, IsThePartitionItsVariableNamesElseTheMediumOfRoot) {
  const FirmwareCase& c = GetParam();
  QM_REQUIRE_ROOT();
  for (const char* program : {"findmnt", "sfdisk", "partx"}) QM_REQUIRE_PROGRAM(program);
  const std::string rootName = rootDeviceByFindmnt();
  QM_REQUIRE(c.answer != FirmwareCase::rootMedium || !rootName.empty(), "\"/\" on a block device");
  KVMediaControllerEnvironment env = environment();
  env.efivarfsRoot = qmtest::fixture_dir() + "/efivars/" + c.efivars;
  KVMediaController::setEnvironmentForTesting(env);
  qmtest::TempDir dir;
  // The partition GUID that the fixtures' boot-device variable names.
  const std::unique_ptr<qmtest::LoopDevice> loop = qmtest::make_volume_disk(
      dir.file("disk.img"), 16 << 20, "gpt",
      {{"size=4MiB, uuid=5E0B7C2A-91D4-4F38-A6C1-0D2E3F405162, name=\"Boot\"", ""}, {"name=\"Data\"", ""}});
  if (HasFatalFailure()) return;
  mediaOf(loop->name());
  const std::shared_ptr<KVMedia> named = mediaOf(loop->name() + "p1");
  ASSERT_NE(named, nullptr);
  ASSERT_NE(mediaOf(loop->name() + "p2"), nullptr);
  const std::shared_ptr<KVMedia> root = rootName.empty() ? nullptr : mediaOf(rootName);
  ASSERT_TRUE(rootName.empty() || root) << rootName;

  qmtest::LogCapture log;
  const std::shared_ptr<KVMedia> answer = KVMedia::nvramBootMedia();
  EXPECT_EQ(answer, c.answer == FirmwareCase::namedPartition ? named
                    : c.answer == FirmwareCase::rootMedium   ? root
                                                             : nullptr);
  EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Machines, LiveFirmwareBootMedia,
    ::testing::Values(
        FirmwareCase{"WithoutEfi", "none", FirmwareCase::none, "Missing AppleEFINVRAM IOService."},
        FirmwareCase{"WithEfiNamingAPartition", "valid", FirmwareCase::namedPartition, ""},
        FirmwareCase{"WithEfiButNoBootDevice", "missing", FirmwareCase::rootMedium, "efi-boot-device is missing"}),
    [](const ::testing::TestParamInfo<FirmwareCase>& info) { return std::string(info.param.name); });

TEST_F(LiveBootMedia, FilesOnAMountedVolumeBelongToItsMedium) {
  QM_REQUIRE_ROOT();
  for (const char* program : {"sfdisk", "mkfs.ext4", "partx"}) QM_REQUIRE_PROGRAM(program);
  qmtest::TempDir dir;
  const std::unique_ptr<qmtest::LoopDevice> loop =
      qmtest::make_volume_disk(dir.file("disk.img"), 32 << 20, "gpt", {{"name=\"Linux Data\"", "ext4"}});
  if (HasFatalFailure()) return;
  const std::string where = dir.file("mounted volume");
  ASSERT_EQ(mkdir(where.c_str(), 0755), 0);
  qmtest::Mount mount(loop->partition(1), where, "ext4");
  ASSERT_TRUE(mount.ok());
  qmtest::write_file(where + "/file", "x");
  ASSERT_EQ(mkdir((where + "/folder").c_str(), 0755), 0);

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
