// The application injection and the Utilities list injection on real file systems (tmpfs, ext4
// on a loop device), with the volume's root as mount point.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/fuse_test_mount.h"
#include "tests/support/loop_device.h"
#include "tests/support/mount.h"
#include "tests/support/recovery_volume.h"
#include "tests/support/scratch_volume.h"
#include "tests/support/temp_dir.h"
#include "tests/tool/inject_cases.h"
#include "tests/tool/utilities_cases.h"
#include "tool/inject_app.h"
#include "tool/utilities_list.h"

namespace {

class RecoveryVolumeOnDevice : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    QM_REQUIRE_ROOT();
    if (GetParam() != "tmpfs") QM_REQUIRE_PROGRAM("mkfs.ext4");
    volume_ = std::make_unique<qmtest::ScratchVolume>(GetParam(), 32ull << 20);
    ASSERT_TRUE(volume_->ok());
  }
  std::unique_ptr<qmtest::ScratchVolume> volume_;
};

TEST_P(RecoveryVolumeOnDevice, EveryInjectionCaseAtTheVolumesRoot) {
  for (const injecttest::InjectCase& c : injecttest::inject_cases()) {
    qmtest::clear_folder(volume_->root());
    qmtest::TempDir source;
    injecttest::run_case(c, volume_->root(), source.path());
  }
}

TEST_P(RecoveryVolumeOnDevice, EveryUtilitiesCaseAtTheVolumesRoot) {
  for (const utilitiestest::UtilitiesCase& c : utilitiestest::utilities_cases()) {
    qmtest::clear_folder(volume_->root());
    utilitiestest::run_utilities_case(c, volume_->root());
  }
}

TEST_P(RecoveryVolumeOnDevice, AFullVolumeGetsItsPreviousListBack) {
  const std::string root = volume_->root();
  qmtest::make_recovery_volume(root);
  qmtest::fill_volume(root);
  utilitiestest::expect_previous_list_put_back(root);

  // With room again, the injection goes through.
  qmtest::remove_filler(root);
  EXPECT_TRUE(inject_app_into_utilities(nullptr, root, root + "/Applications/Ondavia.app", nullptr));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, RecoveryVolumeOnDevice, ::testing::Values("tmpfs", "ext4"));

// Links and pipes on an ext4 recovery volume, each case a whole run of the built tool: nothing
// outside the volume changes, and no run waits on a pipe.
TEST(VolumeConfinementOnDevice, EveryLinkAndPipeCaseAsAUserRunsIt) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("mkfs.ext4");
  QM_REQUIRE_PROGRAM("timeout");
  qmtest::ScratchVolume volume("ext4", 32ull << 20);
  ASSERT_TRUE(volume.ok());
  for (const injecttest::InjectCase& c : injecttest::volume_confinement_cases()) {
    qmtest::clear_folder(volume.root());
    qmtest::TempDir source;
    injecttest::run_case_by_command(c, volume.root(), source.path());
  }
}

// Items that cannot be changed: ext4's immutable attribute refuses their removal and writes to
// them even to root.
class InjectWithImmutableItems : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE_ROOT();
    QM_REQUIRE_PROGRAM("mkfs.ext4");
    QM_REQUIRE_PROGRAM("chattr");
    volume_ = std::make_unique<qmtest::ScratchVolume>("ext4", 32ull << 20);
    ASSERT_TRUE(volume_->ok());
  }
  void TearDown() override {
    if (volume_ && volume_->ok()) qmtest::run({"chattr", "-R", "-i", volume_->root()});
  }
  std::unique_ptr<qmtest::ScratchVolume> volume_;
};

TEST_F(InjectWithImmutableItems, RemovalsThatFailAreLoggedOrReported) {
  using injecttest::InjectCase;
  using injecttest::Outcome;
  auto immutable = [](const std::string& path) { qmtest::check_output({"chattr", "+i", path}); };
  const InjectCase cases[] = {
      {.name = "a browser that cannot be removed is only logged",
       .prepare = [&](const std::string& root, const std::string&) {
         immutable(root + "/Applications/Safari.app/Contents/MacOS/Safari");
       },
       .check =
           [](const Outcome& o) {
             const std::string line = "[W]   Can't remove " + o.root + "/Applications/Safari.app";
             EXPECT_NE(std::find(o.log.begin(), o.log.end(), line), o.log.end());
           }},
      {.name = "an earlier copy that cannot be removed",
       .prepare =
           [&](const std::string& root, const std::string&) {
             qmtest::make_folders(root + "/Applications/Ondavia.app");
             qmtest::write_file(root + "/Applications/Ondavia.app/stuck", "");
             immutable(root + "/Applications/Ondavia.app/stuck");
           },
       .message = "Can't remove existing app.",
       .reason = "can't remove existing"},
      {.name = "a start-up script that cannot be written",
       .prepare = [&](const std::string& root, const std::string&) { immutable(root + "/etc/rc.install"); },
       .message = "Failed to write updated script.",
       .reason = "update script",
       .check = [](const Outcome& o) { EXPECT_EQ(o.script(), o.script_before); }},
      {.name = "an old volume icon that cannot be removed",
       .prepare =
           [&](const std::string& root, const std::string&) {
             qmtest::write_file(root + "/.VolumeIcon.icns", "old icon");
             immutable(root + "/.VolumeIcon.icns");
           },
       .message = "Failed to remove old icon.",
       .reason = "copy icons",
       .check = [](const Outcome& o) { EXPECT_EQ(o.log[o.log.size() - 2], "[E]       failed: remove"); }},
  };
  for (const InjectCase& c : cases) {
    qmtest::run({"chattr", "-R", "-i", volume_->root()});
    qmtest::clear_folder(volume_->root());
    qmtest::TempDir source;
    injecttest::run_case(c, volume_->root(), source.path());
  }
}

TEST(InjectOnAFullVolume, TheCopyReportsTheFullDestination) {
  QM_REQUIRE_ROOT();
  qmtest::ScratchVolume volume("tmpfs", 1ull << 20);
  ASSERT_TRUE(volume.ok());
  qmtest::TempDir source;
  injecttest::InjectCase c{.name = "an application larger than the volume",
                           .prepare =
                               [](const std::string&, const std::string& app) {
                                 qmtest::write_file(app + "/Contents/Resources/data", std::string(2 << 20, 'd'));
                               },
                           .message = "Can't copy app: An item could not be copied because the destination is full. (28).",
                           .reason = "can't copy app: An item could not be copied because the destination is full. (28)"};
  injecttest::run_case(c, volume.root(), source.path());
}

// A volume that the kernel mounts takes the injection's writes into the system's cache, where a
// write that fails on the device later reaches no writer: the injection is done only once the
// volume has written out what it took, which tells of every write that failed since the
// injection began. The drive fails every write from the moment the volume is mounted (a file of
// the tests' FUSE server under a loop device); the volume commits nothing by itself meanwhile
// (commit=300), and no file that the injection replaces (the start-up script, the Utilities list)
// is synced on its own, so what each mode wrote is still in the cache at its end.
TEST(InjectOnAFailingDrive, AnInjectionWhoseWritesDoNotReachTheDeviceFails) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("mkfs.ext4");
  QM_REQUIRE(qmtest::path_exists("/dev/fuse"), "/dev/fuse");
  struct Case {
    const char* what;
    int inject_mode;
    bool writes_fail;
    int error;  // of the failure
  } cases[] = {
      {"the start-up script, the drive takes every write", 0, false, 0},
      {"the start-up script, the drive fails every write", 0, true, 9},
      {"the Utilities list, the drive takes every write", 1, false, 0},
      {"the Utilities list, the drive fails every write", 1, true, 12},
      {"neither, the drive takes every write", 2, false, 0},
      {"neither, the drive fails every write", 2, true, 9},
  };
  qmtest::TempDir dir;
  qmtest::make_app_bundle(dir.file("Ondavia.app"));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string drive_file = dir.file("drive" + std::to_string(++n) + ".img");
    qmtest::make_sparse_file(drive_file, 32 << 20);
    ASSERT_EQ(qmtest::run({"mkfs.ext4", "-q", "-F", "-E", "nodiscard", drive_file}).status, 0);
    qmtest::FuseTestMount served(dir.file("served" + std::to_string(n)), qmtest::FuseTestMount::ServedFile{.backing = drive_file});
    ASSERT_TRUE(served.ok()) << served.error();
    qmtest::LoopDevice drive(served.file());
    ASSERT_TRUE(drive.ok());
    const std::string volume = dir.file("volume" + std::to_string(n));
    qmtest::make_folders(volume);
    qmtest::Mount mount(drive.device(), volume, "ext4", "commit=300");
    ASSERT_TRUE(mount.ok());
    qmtest::make_recovery_volume(volume);
    ASSERT_EQ(qmtest::run({"sync", "-f", volume}).status, 0);

    if (c.writes_fail) served.fail_writes();
    std::shared_ptr<KV::Error> error;
    EXPECT_EQ(inject_app(nullptr, volume, dir.file("Ondavia.app"), c.inject_mode, &error), !c.writes_fail);
    if (c.writes_fail) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, c.error);
      EXPECT_EQ(error->message.str(), "Failed to write to the volume.");
    }
  }
}

}  // namespace
