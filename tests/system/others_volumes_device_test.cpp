// Volumes that the tool did not mount, run as the desktop application runs the tool, on loop
// devices: one that was mounted before the run stays mounted where it was, whatever the command
// and however it ends; one whose file-system server does not answer (the tests' FUSE server,
// stopped, with a device as its source) is passed over within a bound, and the run still finds
// what the other volumes hold. A server that took the tool's request and never answers it holds
// neither a canceled search nor a run whose given application is on its volume.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/device_mounts_guard.h"
#include "tests/support/environment.h"
#include "tests/support/fuse_test_mount.h"
#include "tests/support/io_throttle.h"
#include "tests/support/loop_device.h"
#include "tests/support/mount.h"
#include "tests/support/recovery_volume.h"
#include "tests/support/running_tool.h"
#include "tests/support/source_disk.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_copy.h"
#include "tests/system/cancellation_cases.h"
#include "tests/system/disk_commands_cases.h"

namespace qmtest {
namespace {

using namespace std::chrono_literals;

const std::string kImageInVolume = std::string("/") + kRecoveryImageFolder + "/" + kRecoveryImageName;
// How long a run may take to reach the step a case waits for, and to end: bounds that only a
// fault reaches, with room for a loaded machine and the sanitizers.
constexpr auto kReachesStepWithin = 120s;
constexpr auto kEndsWithin = 60s;
// A run that meets a volume that does not answer: the look's bound, and far from a wait for ever.
constexpr auto kSearchEndsWithin = 30s;

// A fake diskutil answer that refuses the mount of `device` alone and hands every other mount
// to the real diskutil.
FakeAnswer refuse_mount_of(const std::string& device) {
  return {.status = 1,
          .out = "refused by the test",
          .run = "[ \"$2\" = '" + device + "' ] || exec '" + tool_resource_dir() + "/diskutil' \"$@\""};
}

class OthersVolumes : public RecoveryImageSuite {};

// A volume named "Recovery" on a whole disk, holding the image, that the user mounted before the
// run: the second pass of the search looks into it where it is, without mounting it, and the run
// leaves it there, also when it is canceled once the image was found.
TEST_F(OthersVolumes, ARecoveryVolumeMountedBeforeTheRunStaysWhereItWas) {
  QM_REQUIRE_PROGRAM("mkfs.ext4");
  QM_REQUIRE(io_throttling_available(), "block-I/O throttling per control group (cgroup v1 blkio)");
  TempDir dir;
  const std::string tree = dir.file("recovery-tree");
  std::filesystem::create_directories(tree + "/" + kRecoveryImageFolder);
  std::filesystem::copy_file(image_file(), tree + kImageInVolume);
  make_sparse_file(dir.file("recovery.img"), 96ull << 20);
  ASSERT_EQ(run({"mkfs.ext4", "-q", "-L", "Recovery", "-d", tree, dir.file("recovery.img")}).status, 0);
  LoopDevice recovery(dir.file("recovery.img"));
  ASSERT_TRUE(recovery.ok());
  DeviceMountsGuard guard({recovery.device()});
  const std::string place = dir.file("recovery");
  std::filesystem::create_directories(place);
  Mount mounted(recovery.device(), place);
  ASSERT_TRUE(mounted.ok());

  const std::string volume = dir.file("volume");
  SourceDisk disk(dir.file("source.img"),
                  {.partitions = {{.holds_image = false, .mount_at = volume}, {.holds_image = false}}});
  make_app_bundle(volume + "/Ondavia.app");
  const std::string destination = disk.partition(2);

  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string last_line;
    bool cancel_once_found = false;
  } cases[] = {
      {"find_dmg", {"find_dmg"}, place + kImageInVolume},
      {"clone", {"clone", destination}, ""},
      // The finished volume's mount is refused, so that no file-system server is needed.
      {"auto_clone_inject", {"auto_clone_inject", "--app", volume + "/Ondavia.app", destination},
       "ERROR,3,Failed to mount with output: refused by the test"},
      {"auto_clone_inject canceled once the image was found",
       {"auto_clone_inject", "--app", volume + "/Ondavia.app", destination}, "ERROR,1,User canceled.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolCopy tool;
    tool.fake_diskutil("mount", {refuse_mount_of(destination)});
    // The copy is slowed, so that a cancel sent once the search is done finds the run going.
    std::optional<IoThrottle> slow;
    if (c.cancel_once_found) slow.emplace(destination, IoThrottle::Limits{.write_bytes_per_second = 4 << 20});
    RunningTool run_of(c.arguments, {.executable = tool.executable(), .throttle = slow ? &*slow : nullptr});
    if (c.cancel_once_found) {
      const auto found = [](const std::string& line) { return line == "[3] find_apfs_recovery found"; };
      ASSERT_TRUE(run_of.wait_for_line(found, kReachesStepWithin)) << run_of.output();
      run_of.signal(SIGTERM);
    }
    const RunningTool::End end = run_of.wait_for_end(kEndsWithin);
    ASSERT_TRUE(end.ended) << run_of.output();
    EXPECT_EQ(end.status, c.last_line.rfind("ERROR", 0) == 0 ? 1 : 0) << run_of.output();
    EXPECT_EQ(last_protocol_line(run_of.output()), c.last_line) << run_of.output();
    EXPECT_EQ(mount_points_of(recovery.device()), std::vector<std::string>{place});
    EXPECT_FALSE(diskutil_called(tool.diskutil_calls(), {"mount", "readOnly", recovery.device()}));
  }
}

// The suites whose volumes the tests' FUSE server serves, in a mount namespace of their own.
class ServedVolumeSuite : public RecoveryImageSuite {
 protected:
  void SetUp() override {
    RecoveryImageSuite::SetUp();
    if (set_up_stopped()) return;
    QM_REQUIRE_PROGRAM("unshare");
    QM_REQUIRE(path_exists("/dev/fuse"), "/dev/fuse");
  }
};

// The tests' FUSE server, stopped, serves a volume with a partition of the source disk as its
// source, as a driver serves a stick that was pulled. Every test runs in a mount namespace of its
// own, so that the stopped server holds no other process of the machine.
class SilentVolume : public ServedVolumeSuite {
 protected:

  // Builds the source disk (the silent volume's partition first, so that the search meets it
  // first) and stops the volume's server.
  void make_machine(const std::vector<SourcePartition>& after) {
    std::vector<SourcePartition> partitions = {{.holds_image = false}};
    partitions.insert(partitions.end(), after.begin(), after.end());
    disk_.emplace(dir_.file("source.img"), SourceDiskLayout{.image = image_file(), .partitions = partitions});
    silent_.emplace(dir_.file("silent"), disk_->partition(1));
    ASSERT_TRUE(silent_->ok()) << silent_->error();
    silent_->stop_serving();
  }

  // The line that names the silent volume as passed over, written by `who`.
  std::string passed_over_line(const std::string& who) const {
    return "[2] " + who + ": " + dir_.file("silent") + " does not answer: passed over";
  }

  TempDir dir_;
  std::optional<SourceDisk> disk_;
  // Declared after the disk, so that the server ends, and the volume goes, before the disk.
  std::optional<FuseTestMount> silent_;
};

TEST_F(SilentVolume, FindDmgPassesItOverAndFindsTheImageOnAnotherVolume) {
  if (!in_private_mount_namespace()) {
    if (run_test_in_private_mount_namespace()) GTEST_SKIP() << "skipped in its own mount namespace";
    return;
  }
  const std::string archive = dir_.file("archive");
  ASSERT_NO_FATAL_FAILURE(make_machine({mounted_volume(archive)}));
  RunningTool tool({"find_dmg"}, {});
  const RunningTool::End end = tool.wait_for_end(kSearchEndsWithin);
  ASSERT_TRUE(end.ended) << tool.output();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(last_protocol_line(tool.output()), archive + kImageInVolume) << tool.output();
  EXPECT_NE(tool.output().find(passed_over_line("find_recovery")), std::string::npos) << tool.output();
}

// The application is given, so that the run reads every volume's name and figures to find the
// one that holds it; the silent one is passed over there and in the search, and the run goes on
// to the copy. The finished volume's mount is refused, so that no file-system server is needed.
TEST_F(SilentVolume, AutoCloneInjectWithAGivenApplicationPassesItOver) {
  if (!in_private_mount_namespace()) {
    if (run_test_in_private_mount_namespace()) GTEST_SKIP() << "skipped in its own mount namespace";
    return;
  }
  const std::string archive = dir_.file("archive");
  ASSERT_NO_FATAL_FAILURE(make_machine({mounted_volume(archive), {.holds_image = false}}));
  make_app_bundle(archive + "/Ondavia.app");
  const std::string destination = disk_->partition(3);
  ToolCopy copy;
  copy.fake_diskutil("mount", {{.status = 1, .out = "refused by the test"}});
  RunningTool tool({"auto_clone_inject", "--app", archive + "/Ondavia.app", destination},
                   {.executable = copy.executable()});
  const RunningTool::End end = tool.wait_for_end(kSearchEndsWithin);
  ASSERT_TRUE(end.ended) << tool.output();
  EXPECT_EQ(end.status, 1);
  EXPECT_EQ(last_protocol_line(tool.output()), "ERROR,3,Failed to mount with output: refused by the test")
      << tool.output();
  EXPECT_FALSE(progress_values(tool.output()).empty()) << tool.output();
  EXPECT_NE(tool.output().find(passed_over_line("VolumesPlatform_")), std::string::npos) << tool.output();
  const std::string log = read_file(archive + "/logs/prepare.log");
  EXPECT_NE(log.find(dir_.file("silent") + " does not answer: passed over"), std::string::npos) << log;
}

// The tests' FUSE server serves a volume with a partition of a disk as its source, and stops at
// a request that it has taken. Unlike the requests to a stopped server, which wait unread and go
// with their caller, such a request holds its caller in the kernel until the connection ends,
// whatever signal the caller gets, as a real server that hangs on a request does. Every test
// runs in a mount namespace of its own, so that the server holds no other process of the machine.
class HeldRequest : public ServedVolumeSuite {};

// The search looks into the volume, which holds the look's listing: SIGTERM while the look waits
// ends the run within the way out's bound from the signal, with the cancel's line alone.
TEST_F(HeldRequest, SigtermWhileTheSearchsLookWaitsForTheVolumeEndsTheRun) {
  if (!in_private_mount_namespace()) {
    if (run_test_in_private_mount_namespace()) GTEST_SKIP() << "skipped in its own mount namespace";
    return;
  }
  TempDir dir;
  SourceDisk disk(dir.file("source.img"), {.partitions = {{.holds_image = false}}});
  // Declared before the volume: whatever way the test ends, the server goes first, and lets go of
  // a run that it holds.
  std::optional<RunningTool> tool;
  FuseTestMount volume(dir.file("held"), disk.partition(1), {"--stop-at-folder-open"});
  ASSERT_TRUE(volume.ok()) << volume.error();
  tool.emplace(std::vector<std::string>{"find_dmg"}, RunningTool::Options{});
  const std::string notice = volume.next_notice(kReachesStepWithin);
  ASSERT_TRUE(notice.starts_with("stopped at a folder open by ")) << notice << "\n" << tool->output();

  tool->signal(SIGTERM);
  const auto signaled = std::chrono::steady_clock::now();
  const RunningTool::End end = tool->wait_for_end(kEndsWithin);
  ASSERT_TRUE(end.ended) << "still running " << kEndsWithin.count() << " s after the cancel:\n" << tool->output();
  EXPECT_LE(end.at - signaled, kWayOutBound) << std::chrono::duration<double>(end.at - signaled).count() << " s";
  EXPECT_EQ(end.status, 1);
  EXPECT_EQ(protocol_lines(tool->output()), std::vector<std::string>{"ERROR,1,User canceled."}) << tool->output();
}

// The application is given on the volume, which holds the run's first look at it: the run ends
// with the source's error alone, without waiting for the volume.
TEST_F(HeldRequest, AGivenApplicationOnAVolumeThatNeverAnswersEndsTheRunWithTheSourcesError) {
  if (!in_private_mount_namespace()) {
    if (run_test_in_private_mount_namespace()) GTEST_SKIP() << "skipped in its own mount namespace";
    return;
  }
  TempDir dir;
  SourceDisk disk(dir.file("source.img"), {.partitions = {{.holds_image = false}, {.holds_image = false}}});
  std::optional<RunningTool> tool;
  FuseTestMount volume(dir.file("held"), disk.partition(1), {"--stop-at-request-of", "quillmore:auto_clone_inject"});
  ASSERT_TRUE(volume.ok()) << volume.error();
  const std::string app = dir.file("held") + "/Ondavia.app";
  tool.emplace(std::vector<std::string>{"auto_clone_inject", "--app", app, disk.partition(2)}, RunningTool::Options{});
  const std::string notice = volume.next_notice(kReachesStepWithin);
  ASSERT_TRUE(notice.starts_with("stopped at a request of quillmore:auto_clone_inject ")) << notice << "\n"
                                                                                          << tool->output();

  const RunningTool::End end = tool->wait_for_end(kSearchEndsWithin);
  ASSERT_TRUE(end.ended) << "still running " << kSearchEndsWithin.count() << " s after it began:\n" << tool->output();
  EXPECT_EQ(end.status, 1);
  EXPECT_EQ(protocol_lines(tool->output()), std::vector<std::string>{"ERROR,4,The volume of " + app + " does not answer."})
      << tool->output();
}

}  // namespace
}  // namespace qmtest
