// The tool is canceled at any step, as the calling application cancels it, on loop devices: by
// SIGTERM during the recovery-image search, the copy, the finishing and a mount whose file-system
// server never comes up, and by a reader of its output that goes away during the copy. Each
// run ends within seconds with the cancel's error line, and leaves nothing mounted and nothing
// running: what it mounted is unmounted and its folder removed, and the helper programs and the
// servers they started are ended. A block-I/O group slows the destination disk, so that the
// copy and the finishing are still going when the cancel comes, however fast the machine is.
// A cancel that comes while the way out waits for a server that no longer answers still ends
// the run within its bound from the signal, naming what it leaves mounted.
// A drive served by the tests' own FUSE server holds the probe's first write, or the read-back's
// read, until the cancel has come: the run ends with the probe's blocks put back.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/fake_guestmount.h"
#include "tests/support/fuse_test_drive.h"
#include "tests/support/io_throttle.h"
#include "tests/support/oracle_tools.h"
#include "tests/support/processes.h"
#include "tests/support/recovery_volume.h"
#include "tests/support/running_tool.h"
#include "tests/support/source_disk.h"
#include "tests/support/temp_dir.h"
#include "tests/system/cancellation_cases.h"
#include "tests/system/disk_commands_cases.h"

namespace qmtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// "Within a few seconds", with a margin that holds on a loaded two-core machine and under the
// sanitizers. (An unhindered cancel ends the run in about a second.)
constexpr auto kEndsWithin = 30s;
// How long a run may take to reach the step that a case cancels.
constexpr auto kReachesStepWithin = 120s;

// The folder the search mounted a recovery medium on, from the tool's trace line.
std::string search_mount_folder(const std::string& out) {
  const std::string mark = "find_apfs_recovery mountdir ";
  const size_t at = out.find(mark);
  if (at == std::string::npos) return "";
  const size_t end = out.find_first_of("\r\n", at);
  return out.substr(at + mark.size(), end - at - mark.size());
}

// The mount point a fake guestmount was asked to serve: its last argument.
std::string served_folder(const FakeGuestmount& fake) {
  std::string arguments = fake.arguments();
  while (!arguments.empty() && arguments.back() == '\n') arguments.pop_back();
  return arguments.substr(arguments.rfind('\n') + 1);
}

// Whether a mount table (mountinfo lines) lists `device` as a source or `folder` as a target.
bool lists_mount(const std::string& mountinfo, const std::string& device, const std::string& folder) {
  const auto escaped = [](std::string text) {
    for (size_t at = 0; (at = text.find(' ', at)) != std::string::npos; at += 4) text.replace(at, 1, "\\040");
    return text;
  };
  return mountinfo.find(" " + device + " ") != std::string::npos ||
         (!folder.empty() && mountinfo.find(" " + escaped(folder) + " ") != std::string::npos);
}

// Waits for the end of a run canceled at `canceled`: it ends within the bound, with status 1.
void expect_canceled_run_ends(RunningTool& tool, Clock::time_point canceled) {
  const RunningTool::End end = tool.wait_for_end(kEndsWithin);
  ASSERT_TRUE(end.ended) << "still running " << std::chrono::duration_cast<std::chrono::seconds>(kEndsWithin).count()
                         << " s after the cancel";
  std::printf("the run ended %.2f s after the cancel\n", std::chrono::duration<double>(end.at - canceled).count());
  EXPECT_EQ(end.status, 1);
}

// Cancels the run as the calling application does (SIGTERM), and expects it to end within the
// bound with status 1 and the cancel's error line last.
void expect_sigterm_ends_the_run(RunningTool& tool) {
  tool.signal(SIGTERM);
  expect_canceled_run_ends(tool, Clock::now());
  EXPECT_EQ(last_protocol_line(tool.output()), "ERROR,1,User canceled.") << tool.output();
}

class Cancellation : public RecoveryImageSuite {};

// The source disk of the copy's cases: the application (and the step log) on a volume that the
// test mounts, the image on a recovery medium that the search mounts for itself (or beside the
// application); the destination is a disk of its own, which the throttle slows.
struct CopyMachine {
  enum class Image { on_recovery_medium, beside_the_application };

  CopyMachine(const TempDir& dir, const std::string& image, Image where = Image::on_recovery_medium)
      : volume(dir.file("volume")),
        source(dir.file("source.img"), source_layout(image, where)),
        destination(dir.file("destination.img"), {.partitions = {{.holds_image = false}}}),
        search_mounts(where == Image::on_recovery_medium) {
    make_app_bundle(app());
  }
  SourceDiskLayout source_layout(const std::string& image, Image where) const {
    if (where == Image::beside_the_application) return {.image = image, .partitions = {{.mount_at = volume}}};
    return {.image = image, .partitions = {recovery_medium(), {.holds_image = false, .mount_at = volume}}};
  }
  std::string app() const { return volume + "/Ondavia.app"; }
  std::string log() const { return volume + "/logs/prepare.log"; }

  std::string volume;
  SourceDisk source;
  SourceDisk destination;
  bool search_mounts;  // the search mounts the recovery medium for itself
};

// Whatever step the cancel cut short, the run unmounted the recovery medium it had mounted and
// removed that folder, and left no helper program running.
void expect_copy_machine_left_as_before(const CopyMachine& machine, const std::string& out) {
  EXPECT_EQ(partition_mounts(machine.source.device()), std::vector<std::string>{machine.volume});
  EXPECT_EQ(partition_mounts(machine.destination.device()), std::vector<std::string>{});
  if (machine.search_mounts) {
    const std::string folder = search_mount_folder(out);
    EXPECT_FALSE(folder.empty()) << out;
    EXPECT_FALSE(path_exists(folder)) << folder;
  }
  EXPECT_EQ(diskutils_running(), std::vector<pid_t>{});
}

TEST_F(Cancellation, SigtermDuringTheCopyEndsTheRunWithItsCleanup) {
  QM_REQUIRE(io_throttling_available(), "block-I/O throttling per control group (cgroup v1 blkio)");
  struct Case {
    const char* name;
    const char* command;
  } cases[] = {
      {"the main chain", "auto_clone_inject"},
      // Without a progress callback, which once was the only way a copy stopped.
      {"clone", "clone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CopyMachine machine(dir, image_file());
    const std::string destination = machine.destination.partition(1);
    // The image's partition of 32 MiB takes eight seconds.
    IoThrottle slow(destination, {.write_bytes_per_second = 4 << 20});
    std::vector<std::string> arguments = {c.command};
    if (arguments[0] == "auto_clone_inject") arguments.insert(arguments.end(), {"--app", machine.app()});
    arguments.push_back(destination);
    RunningTool tool(arguments, {.throttle = &slow});
    // The chain reports after the copy's first piece; "clone" reports nothing, but writes the
    // destination only while it copies.
    if (arguments[0] == "auto_clone_inject") {
      ASSERT_TRUE(tool.wait_for_line(is_progress_line, kReachesStepWithin)) << tool.output();
    } else {
      wait_until([&] { return process_writes(tool.pid(), destination); }, kReachesStepWithin);
      ASSERT_TRUE(process_writes(tool.pid(), destination)) << tool.output();
    }

    expect_sigterm_ends_the_run(tool);
    // The copy never reached its end.
    EXPECT_EQ(tool.output().find("PROGRESS,-1.0"), std::string::npos) << tool.output();
    if (arguments[0] == "auto_clone_inject") {
      const std::string log = read_file(machine.log());
      EXPECT_NE(log.find("    clone started"), std::string::npos) << log;
      EXPECT_NE(log.find("      failed: canceled"), std::string::npos) << log;
    }
    expect_copy_machine_left_as_before(machine, tool.output());
  }
}

// The calling application dies during the copy: the next line the tool writes cancels the run.
TEST_F(Cancellation, AReaderThatGoesAwayDuringTheCopyCancelsTheRun) {
  QM_REQUIRE(io_throttling_available(), "block-I/O throttling per control group (cgroup v1 blkio)");
  TempDir dir;
  CopyMachine machine(dir, image_file());
  const std::string destination = machine.destination.partition(1);
  IoThrottle slow(destination, {.write_bytes_per_second = 4 << 20});
  RunningTool tool({"auto_clone_inject", "--app", machine.app(), destination}, {.throttle = &slow});
  ASSERT_TRUE(tool.wait_for_line(is_progress_line, kReachesStepWithin)) << tool.output();
  const std::string out = tool.output();

  tool.close_output();
  // The next line comes a second after the first.
  expect_canceled_run_ends(tool, Clock::now());
  const std::string log = read_file(machine.log());
  EXPECT_NE(log.find("      failed: canceled"), std::string::npos) << log;
  expect_copy_machine_left_as_before(machine, out);
}

// The finishing's reads of the destination are slowed to a few a second (from the copy on, so
// that the disks are listed at full speed), and nothing of the run's own is to be unmounted
// between the copy and the finishing: the cancel finds the finishing at its start (opening the
// destination, or in its first edit, which waits for those reads), and it stops before its next
// edit, leaving the copied volume unfinished.
TEST_F(Cancellation, SigtermDuringTheFinishingStopsItBeforeItsNextEdit) {
  QM_REQUIRE(io_throttling_available(), "block-I/O throttling per control group (cgroup v1 blkio)");
  QM_REQUIRE_PROGRAM("blkid");
  TempDir dir;
  CopyMachine machine(dir, image_file(), CopyMachine::Image::beside_the_application);
  const std::string destination = machine.destination.partition(1);
  // The copy takes two seconds: time to slow the reads before the finishing.
  IoThrottle slow(destination, {.write_bytes_per_second = 16 << 20});
  RunningTool tool({"auto_clone_inject", "--app", machine.app(), destination}, {.throttle = &slow});
  ASSERT_TRUE(tool.wait_for_line(is_progress_line, kReachesStepWithin)) << tool.output();
  slow.set({.reads_per_second = 2, .write_bytes_per_second = 16 << 20});
  // The copy's end is reported twice; the finishing begins right after the second report.
  const auto is_end_mark = [](const std::string& line) { return line == "PROGRESS,-1.0"; };
  ASSERT_TRUE(tool.wait_for_line(is_end_mark, kReachesStepWithin)) << tool.output();
  ASSERT_TRUE(tool.wait_for_line(is_end_mark, kReachesStepWithin)) << tool.output();

  expect_sigterm_ends_the_run(tool);
  const std::string log = read_file(machine.log());
  const size_t clone_done = log.find("    clone started");
  ASSERT_NE(clone_done, std::string::npos) << log;
  // The chain's own line ("auto" is the outer step), after the copy had completed.
  EXPECT_NE(log.find("  failed: canceled", clone_done), std::string::npos) << log;
  EXPECT_EQ(log.find("      failed: canceled"), std::string::npos) << log;
  // Not renamed: the finishing did not get that far.
  std::map<std::string, std::string> probe = blkid_probe(destination);
  EXPECT_EQ(probe["TYPE"], "hfsplus");
  EXPECT_EQ(probe["LABEL"], "Recovery System");
  expect_copy_machine_left_as_before(machine, tool.output());
}

// The search mounts a recovery medium whose file-system server never comes up (a fake over
// guestmount's path, in a namespace of the run's own): the cancel ends the mount, its server and
// machine, and the run.
TEST_F(Cancellation, SigtermDuringTheSearchEndsAMountThatNeverComesUp) {
  QM_REQUIRE_FAKE_GUESTMOUNT();
  TempDir dir;
  const std::string volume = dir.file("volume");
  SourceDisk disk(dir.file("source.img"),
                  {.image = image_file(),
                   .partitions = {{.holds_image = false, .mount_at = volume},
                                  {.format = SourceFormat::hfsplus, .gpt_name = "Recovery HD", .label = "Recovery HD"},
                                  {.holds_image = false}}});
  make_app_bundle(volume + "/Ondavia.app");
  FakeGuestmount fake(dir.file("fake"), FakeGuestmount::Kind::never_comes_up);
  RunningTool tool({"auto_clone_inject", "--app", volume + "/Ondavia.app", disk.partition(3)}, {.guestmount = &fake});
  wait_until([&] { return fake.machine() > 0; }, kReachesStepWithin);
  ASSERT_GT(fake.machine(), 0) << tool.output();
  // The search takes the first image it finds: one on a volume that another program has mounted
  // meanwhile on this machine is found before the medium.
  ASSERT_NE(fake.arguments().find(disk.partition(2)), std::string::npos)
      << "the search did not mount the medium, but:\n" << fake.arguments() << tool.output();

  expect_sigterm_ends_the_run(tool);
  EXPECT_EQ(fake.left_running(), "");
  EXPECT_EQ(diskutils_running(), std::vector<pid_t>{});
  const std::string folder = served_folder(fake);
  EXPECT_FALSE(path_exists(folder)) << folder;
  EXPECT_FALSE(lists_mount(tool.namespace_mounts(), disk.partition(2), folder)) << tool.namespace_mounts();
  EXPECT_NE(read_file(volume + "/logs/prepare.log").find("failed: recovery"), std::string::npos);
}

// The finished volume's mount waits for a server that never comes up: the cancel ends it as the
// search's, and the chain goes no further.
TEST_F(Cancellation, SigtermDuringAMountWhoseServerNeverComesUpEndsItAndTheRun) {
  QM_REQUIRE_FAKE_GUESTMOUNT();
  TempDir dir;
  const std::string archive = dir.file("archive");
  SourceDiskWithApp disk(dir.file("source.img"), image_file(), archive);
  FakeGuestmount fake(dir.file("fake"), FakeGuestmount::Kind::never_comes_up);
  RunningTool tool({"auto_clone_inject", "--app", archive + "/Ondavia.app", disk.partition(2)}, {.guestmount = &fake});
  wait_until([&] { return fake.machine() > 0; }, kReachesStepWithin);
  ASSERT_GT(fake.machine(), 0) << tool.output();

  expect_sigterm_ends_the_run(tool);
  EXPECT_EQ(fake.runs(), 1u);
  EXPECT_EQ(fake.left_running(), "");
  EXPECT_EQ(diskutils_running(), std::vector<pid_t>{});
  const std::string folder = served_folder(fake);
  EXPECT_FALSE(path_exists(folder)) << folder;
  EXPECT_FALSE(lists_mount(tool.namespace_mounts(), disk.partition(2), folder)) << tool.namespace_mounts();
  EXPECT_EQ(partition_mounts(disk.device()), std::vector<std::string>{archive});
  const std::string log = read_file(archive + "/logs/prepare.log");
  EXPECT_NE(log.find("  failed: canceled"), std::string::npos) << log;
}

// The injection fails on the served volume (an empty, read-only folder), and the way out unmounts
// it; the cancel comes while that unmount waits for a server that no longer answers: one that
// stopped just as diskutil looked at its mount point, or one that never ends after the unmount.
// The run still ends within the bound from the signal, names what it leaves unmounted before
// its cancel line, and leaves no diskutil behind once the server is gone. The record of a volume
// that stays mounted stays with it; that of one that has left the mount table goes.
TEST_F(Cancellation, SigtermWhileTheUnmountWaitsForAServerEndsTheRunWithinTheBound) {
  QM_REQUIRE_FAKE_GUESTMOUNT();
  struct Case {
    const char* name;
    FakeGuestmount::Kind kind;
    // The server's notice that shows the unmount under way.
    const char* unmount_seen;
    bool stays_mounted;
    // What the run says of the volume it leaves ("Can't unmount FOLDER: ..."), after the folder.
    std::string why;
  } cases[] = {
      {"diskutil's look at the mount point hangs", FakeGuestmount::Kind::stops_at_diskutils_look,
       "stopped at a request of diskutil:unmount ", true, ""},
      // diskutil stops waiting for the server at the tool's request.
      {"the server never ends after the unmount", FakeGuestmount::Kind::outlives_its_unmount, "connection ended",
       false, "canceled before the file-system server of FOLDER had finished writing to "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string archive = dir.file("archive");
    SourceDiskWithApp disk(dir.file("source.img"), image_file(), archive);
    FakeGuestmount fake(dir.file("fake"), c.kind);
    RunningTool tool({"auto_clone_inject", "--app", disk.app, disk.partition(2)}, {.guestmount = &fake});
    wait_until([&] { return fake.notices().find(c.unmount_seen) != std::string::npos; }, kReachesStepWithin);
    ASSERT_NE(fake.notices().find(c.unmount_seen), std::string::npos) << fake.notices() << tool.output();

    tool.signal(SIGTERM);
    const Clock::time_point signaled = Clock::now();
    const RunningTool::End end = tool.wait_for_end(kEndsWithin);
    ASSERT_TRUE(end.ended) << tool.output();
    EXPECT_LE(end.at - signaled, kWayOutBound)
        << std::chrono::duration<double>(end.at - signaled).count() << " s\n" << tool.output();
    EXPECT_EQ(end.status, 1);
    const std::vector<std::string> lines = protocol_lines(tool.output());
    ASSERT_GE(lines.size(), 2u) << tool.output();
    const std::string folder = served_folder(fake);
    EXPECT_TRUE(lines[lines.size() - 2].starts_with("Can't unmount " + folder + ": ")) << tool.output();
    std::string why = c.why;
    if (const size_t at = why.find("FOLDER"); at != std::string::npos) why.replace(at, 6, folder);
    EXPECT_NE(lines[lines.size() - 2].find(why), std::string::npos) << tool.output();
    EXPECT_EQ(lines.back(), "ERROR,1,User canceled.") << tool.output();
    EXPECT_EQ(lists_mount(tool.namespace_mounts(), disk.partition(2), folder), c.stays_mounted)
        << tool.namespace_mounts();
    // The folder was made for the mount, in the machine's media folder.
    EXPECT_EQ(path_exists(folder), c.stays_mounted) << folder;
    if (c.stays_mounted) {
      EXPECT_NE(tool.namespace_records().find(": " + folder + "\n"), std::string::npos) << tool.namespace_records();
    } else {
      EXPECT_EQ(tool.namespace_records(), "");
    }

    fake.end();
    wait_until([&] { return fake.left_running().empty() && diskutils_running().empty(); }, kEndsWithin);
    EXPECT_EQ(fake.left_running(), "");
    EXPECT_EQ(diskutils_running(), std::vector<pid_t>{});
    // A folder left mounted in the run's namespace only stayed in the machine's media folder.
    rmdir(folder.c_str());
  }
}

// The copy's checks on a drive that holds one request, the first write of the probe or a read of
// the read-back that only it makes, until the cancel has come: the run ends with its cancel
// line, and the drive holds again what it held before the probe.
TEST_F(Cancellation, SigtermDuringTheProbeOrTheReadBackEndsTheRunWithTheDriveAsBefore) {
  constexpr uint64_t kMiB = 1 << 20;
  constexpr uint64_t kDestination = 32 * kMiB;  // where the test drive's destination begins
  constexpr auto kEndsAfterTheCancel = 15s;
  struct Case {
    const char* name;
    FuseTestDriveOptions::Hold hold;
  } cases[] = {
      // The first round of the probe writes its lowest block last: every other is out by then.
      {"the probe", {.read = false, .offset = kDestination}},
      // Within the copy's range, and off every block of the probe.
      {"the read-back", {.read = true, .offset = kDestination + 5 * kMiB + 12345}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string volume = dir.file("volume");
    SourceDisk source(dir.file("source.img"), {.image = image_file(), .partitions = {{.mount_at = volume}}});
    FuseTestDrive drive({.claims = 256 * kMiB, .hold = c.hold});
    ASSERT_TRUE(drive.ok()) << drive.error();
    lay_out_test_drive(drive);
    const std::string before = drive.kept();

    RunningTool tool({"clone", drive.partition(3)}, {});
    ASSERT_TRUE(drive.wait_for_hold(kReachesStepWithin)) << tool.output();
    tool.signal(SIGTERM);
    const Clock::time_point canceled = Clock::now();
    drive.release();
    const RunningTool::End end = tool.wait_for_end(kEndsAfterTheCancel);
    ASSERT_TRUE(end.ended) << "still running 15 s after the cancel";
    std::printf("the run ended %.2f s after the cancel\n", std::chrono::duration<double>(end.at - canceled).count());
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(last_protocol_line(tool.output()), "ERROR,1,User canceled.") << tool.output();
    if (c.hold.read) {
      // The copy is on the drive (its volume header, where the drive was blank).
      EXPECT_NE(drive.kept().compare(kDestination + 1024, 512, before, kDestination + 1024, 512), 0);
    } else {
      EXPECT_EQ(drive.kept() == before, true) << "the probe left blocks on the drive";
    }
  }
}

}  // namespace
}  // namespace qmtest
