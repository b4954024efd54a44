// The whole chain on loop devices with the real file-system server, canceled by SIGTERM at one
// moment of each of its steps, each signal sent on an event of that step: the copy's first
// progress line, the finishing's first write to the destination, the start of the finished
// volume's server, the first entry created under Applications on the served volume, and an
// unmount of the finished volume that is under way at the signal and then fails. Each run ends
// within the way out's bound from the signal with its cancel line (the injection's may end in
// success instead, when the signal comes once nothing but the last unmount is left), shows that
// the signal cut its step short, and leaves nothing of its own mounted or running; the failed
// unmount is tried no more and is named before the cancel line. The run mounts in the machine's
// own mount table (no namespace of its own). Each mount of the finished volume costs about 25 s:
// one test, one run per step.
#include <signal.h>
#include <sys/inotify.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/device_mounts_guard.h"
#include "tests/support/environment.h"
#include "tests/support/file_events.h"
#include "tests/support/guestfs.h"
#include "tests/support/io_throttle.h"
#include "tests/support/oracle_tools.h"
#include "tests/support/running_tool.h"
#include "tests/support/source_disk.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_copy.h"
#include "tests/system/cancellation_cases.h"
#include "tests/system/disk_commands_cases.h"

namespace qmtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a run may take to reach a step: the first start of the server's machine after a boot
// builds it, which took minutes on a busy machine.
constexpr auto kReachesStepWithin = 600s;
// How long the run may take past the way out's bound before the test stops waiting for it: long
// enough to tell how late it was.
constexpr auto kEndWaitedFor = kWayOutBound + 45s;

// The words of a process's command line; none once it has ended.
std::vector<std::string> command_line_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> words;
  for (size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1)
    words.push_back(text.substr(at, end - at));
  return words;
}

// The guestmount processes that serve `device`, with the folder each serves (its last word).
std::map<pid_t, std::string> guest_servers_of(const std::string& device) {
  std::map<pid_t, std::string> servers;
  for (pid_t pid : processes_of("/usr/bin/guestmount")) {
    const std::vector<std::string> words = command_line_of(pid);
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] == "-a" && words[i + 1] == device) servers[pid] = words.back();
    }
  }
  return servers;
}

// The processes whose command line names `text` (a device, a folder), other than as the start of
// a longer number ("/dev/loop1p1" is not named by "/dev/loop1p10"): a server, its keeper and its
// machine name the device they serve.
std::vector<pid_t> processes_naming(const std::string& text) {
  std::vector<pid_t> found;
  for (pid_t pid : running_processes()) {
    for (const std::string& word : command_line_of(pid)) {
      const size_t at = word.find(text);
      if (at != std::string::npos && !std::isdigit(static_cast<unsigned char>(word[at + text.size()]))) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// Where `device` is mounted (the first such mount), from this process's mount table, which is
// cheap enough to read every few milliseconds; empty when it is not mounted.
std::string mount_point_in_table(const std::string& device) {
  const auto decoded = [](const std::string& field) {
    std::string text;
    for (size_t i = 0; i < field.size(); ++i) {
      if (field[i] == '\\' && i + 3 < field.size()) {
        text += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        text += field[i];
      }
    }
    return text;
  };
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [TAGS...] - TYPE SOURCE OPTIONS
    std::istringstream fields(line);
    std::string id, parent, number, root, mount_point, word;
    fields >> id >> parent >> number >> root >> mount_point;
    while (fields >> word && word != "-") {
    }
    std::string type, source;
    fields >> type >> source;
    if (decoded(source) == device) return decoded(mount_point);
  }
  return "";
}

// One run of the chain, as a step's moment sees it.
struct ChainRun {
  RunningTool& tool;
  ToolCopy& copy;
  IoThrottle* slow;  // null when the run is not slowed
  FileEvents& destination_events;  // writes to the destination's node and the closes after them
  std::string destination;
  std::string log;            // the run's step log
  std::string unmount_held;   // made by the fake diskutil once the finished volume's unmount holds
  std::string unmount_freed;  // made by the test to let that unmount fail
  std::string served_folder{};  // where the finished volume was seen served
};

// How a run may end after its signal.
enum class Ending {
  canceled,
  canceled_or_done,       // the signal may come with nothing left but an unmount that succeeds
  canceled_left_mounted,  // canceled, with the finished volume still mounted and named so
};

struct Moment {
  const char* name;
  std::optional<IoThrottle::Limits> slowed;  // the destination disk's limits from the start
  // Waits for the moment's event: empty when it came, else what never came.
  std::function<std::string(ChainRun&)> reached;
  // Checks that the signal cut the step short, from what the run left.
  std::function<void(ChainRun&)> cut_short;
  Ending ending = Ending::canceled;
  bool unmount_fails = false;  // the finished volume's unmount holds until the test frees it, and fails
};

bool is_end_mark(const std::string& line) { return line == "PROGRESS,-1.0"; }

// The step log, or a note that there is none (the run may end before it opens).
std::string step_log(const ChainRun& run) { return path_exists(run.log) ? read_file(run.log) : "(no step log)"; }

// The diskutil calls that unmounted the finished volume (by its folder; the destination is
// unmounted by its device before the copy).
std::vector<std::vector<std::string>> finished_volume_unmounts(const ToolCopy& copy) {
  std::vector<std::vector<std::string>> calls;
  for (const std::vector<std::string>& call : copy.diskutil_calls()) {
    if (call.size() >= 2 && call[0] == "unmount" && call.back().rfind("/dev/", 0) != 0) calls.push_back(call);
  }
  return calls;
}

// The fake diskutil's unmount: the destination's goes to the real one; the finished volume's
// says that it holds, waits until the test frees it (a minute at most), and fails.
FakeAnswer unmount_that_holds(const std::string& held, const std::string& freed) {
  const std::string script =
      "case $2 in /dev/*) exec \"$state/diskutil.real\" \"$@\" ;; esac\n"
      ": > '" + held + "'\n"
      "i=0; while [ ! -e '" + freed + "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done\n";
  return {.status = 1, .out = "Resource busy", .run = script};
}

const Moment kMoments[] = {
    {"the copy: its first progress line",
     // The image's partition of 32 MiB takes eight seconds to copy.
     IoThrottle::Limits{.write_bytes_per_second = 4 << 20},
     [](ChainRun& run) -> std::string {
       if (!run.tool.wait_for_line(is_progress_line, kReachesStepWithin)) return "no PROGRESS line";
       return "";
     },
     [](ChainRun& run) {
       EXPECT_EQ(run.tool.output().find("PROGRESS,-1.0"), std::string::npos) << run.tool.output();
       const std::string log = step_log(run);
       EXPECT_NE(log.find("    clone started"), std::string::npos) << log;
       EXPECT_NE(log.find("      failed: canceled"), std::string::npos) << log;
     }},
    {"the finishing: its first write to the destination",
     // The copy takes two seconds: time to slow the reads before the finishing, whose edits
     // then wait for reads that come two a second.
     IoThrottle::Limits{.write_bytes_per_second = 16 << 20},
     [](ChainRun& run) -> std::string {
       if (!run.tool.wait_for_line(is_progress_line, kReachesStepWithin)) return "no PROGRESS line";
       run.slow->set({.reads_per_second = 2, .write_bytes_per_second = 16 << 20});
       // The copy's end is reported twice; the finishing begins right after the second report.
       if (!run.tool.wait_for_line(is_end_mark, kReachesStepWithin) ||
           !run.tool.wait_for_line(is_end_mark, kReachesStepWithin))
         return "not both end marks of the copy";
       // The copy closed the destination before its end marks, and nothing but the finishing
       // writes it from then on: its first write is the first after the copy's last close.
       const std::vector<FileEvents::Event> so_far = run.destination_events.take();
       bool closed = false;
       bool written_since = false;
       for (const FileEvents::Event& e : so_far) {
         if ((e.mask & IN_CLOSE_WRITE) != 0) closed = true, written_since = false;
         if ((e.mask & IN_MODIFY) != 0 && closed) written_since = true;
       }
       if (!closed) return "no close of the destination after the copy's writes";
       std::printf("the finishing's first write: %s\n", written_since ? "before the end mark was read" : "waited for");
       if (!written_since && !run.destination_events.wait_for(IN_MODIFY, kReachesStepWithin))
         return "no write to the destination after the copy";
       return "";
     },
     [](ChainRun& run) {
       const std::string log = step_log(run);
       const size_t clone_started = log.find("    clone started");
       ASSERT_NE(clone_started, std::string::npos) << log;
       // The chain's own line ("auto" is the outer step), after the copy had completed.
       EXPECT_NE(log.find("  failed: canceled", clone_started), std::string::npos) << log;
       EXPECT_EQ(log.find("      failed: canceled"), std::string::npos) << log;
       // Not renamed: the finishing stopped before that edit.
       std::map<std::string, std::string> probe = blkid_probe(run.destination);
       EXPECT_EQ(probe["TYPE"], "hfsplus");
       EXPECT_EQ(probe["LABEL"], "Recovery System");
     }},
    {"the mount: the finished volume's server started",
     std::nullopt,
     [](ChainRun& run) -> std::string {
       if (!wait_until([&] { return !guest_servers_of(run.destination).empty(); }, kReachesStepWithin))
         return "no guestmount serving " + run.destination;
       run.served_folder = guest_servers_of(run.destination).begin()->second;
       return "";
     },
     [](ChainRun& run) {
       const std::string log = step_log(run);
       EXPECT_NE(log.find("  failed: canceled"), std::string::npos) << log;
       EXPECT_EQ(log.find("inject started"), std::string::npos) << log;
       // Finished before the mount began.
       EXPECT_EQ(blkid_probe(run.destination)["LABEL"], "Ondavia");
       EXPECT_FALSE(run.served_folder.empty());
       EXPECT_FALSE(path_exists(run.served_folder)) << "the mount's folder was left: " << run.served_folder;
     }},
    {"the injection: the first entry created under Applications",
     std::nullopt,
     [](ChainRun& run) -> std::string {
       if (!wait_until([&] { return !(run.served_folder = mount_point_in_table(run.destination)).empty(); },
                       kReachesStepWithin))
         return "no mount of " + run.destination;
       // The watch comes once the volume is mounted; an entry made before it is seen as there.
       const std::string applications = run.served_folder + "/Applications";
       try {
         FileEvents created(applications, IN_CREATE);
         const bool before_the_watch = path_exists(applications + "/Ondavia.app");
         std::printf("the first entry under Applications: %s\n", before_the_watch ? "before the watch" : "waited for");
         if (before_the_watch || created.wait_for(IN_CREATE, kReachesStepWithin)) return "";
       } catch (const std::exception& e) {
         return e.what();
       }
       return "nothing created under " + applications;
     },
     [](ChainRun& run) {
       const std::string log = step_log(run);
       EXPECT_NE(log.find("    inject started"), std::string::npos) << log;
       EXPECT_FALSE(path_exists(run.served_folder)) << "the mount's folder was left: " << run.served_folder;
     },
     Ending::canceled_or_done},
    {"the unmount: an attempt under way at the signal, which fails",
     std::nullopt,
     [](ChainRun& run) -> std::string {
       if (!wait_until([&] { return path_exists(run.unmount_held); }, kReachesStepWithin))
         return "no unmount of the finished volume";
       run.served_folder = mount_point_in_table(run.destination);
       return "";
     },
     [](ChainRun& run) {
       // The attempt under way was the last: none after the cancel.
       EXPECT_EQ(finished_volume_unmounts(run.copy).size(), 1u);
       const std::vector<std::string> lines = protocol_lines(run.tool.output());
       ASSERT_GE(lines.size(), 2u) << run.tool.output();
       EXPECT_TRUE(lines[lines.size() - 2].starts_with("Can't unmount " + run.served_folder + ": "))
           << run.tool.output();
       const std::string log = step_log(run);
       EXPECT_NE(log.find("    inject started"), std::string::npos) << log;
     },
     Ending::canceled_left_mounted, /*unmount_fails=*/true},
};

class CancellationVm : public RecoveryImageSuite {};

TEST_F(CancellationVm, SigtermAtEachStepEndsTheChainWithinTheBoundLeavingNothingOfItsOwn) {
  QM_REQUIRE_PROGRAM("guestmount");
  QM_REQUIRE_PROGRAM("blkid");
  QM_REQUIRE_GUESTFS();
  QM_REQUIRE(io_throttling_available(), "block-I/O throttling per control group (cgroup v1 blkio)");
  for (const Moment& moment : kMoments) {
    SCOPED_TRACE(moment.name);
    TempDir dir;
    const std::string archive = dir.file("archive");
    SourceDiskWithApp source(dir.file("source.img"), image_file(), archive);
    SourceDisk destination_disk(dir.file("destination.img"), {.partitions = {{.holds_image = false}}});
    const std::string destination = destination_disk.partition(1);
    // Whatever a failed case leaves mounted goes before the disks do.
    DeviceMountsGuard guard({destination});
    ToolCopy copy;
    const std::string held = dir.file("unmount-held");
    const std::string freed = dir.file("unmount-freed");
    copy.fake_diskutil("unmount", {moment.unmount_fails ? unmount_that_holds(held, freed) : FakeAnswer{.real = true}});
    std::optional<IoThrottle> slow;
    if (moment.slowed) slow.emplace(destination, *moment.slowed);
    FileEvents destination_events(destination, IN_MODIFY | IN_CLOSE_WRITE);
    RunningTool tool({"auto_clone_inject", "--app", source.app, destination},
                     {.executable = copy.executable(), .throttle = slow ? &*slow : nullptr});
    ChainRun chain{tool, copy, slow ? &*slow : nullptr, destination_events, destination, archive + "/logs/prepare.log",
              held, freed};
    const std::string missing = moment.reached(chain);
    ASSERT_EQ(missing, "") << "the moment never came\n" << tool.output() << step_log(chain);

    tool.signal(SIGTERM);
    const Clock::time_point signaled = Clock::now();
    if (moment.unmount_fails) write_file(freed, "");
    const RunningTool::End end = tool.wait_for_end(kEndWaitedFor);
    ASSERT_TRUE(end.ended) << "still running " << std::chrono::seconds(kEndWaitedFor).count() << " s after the signal\n"
                           << tool.output();
    const double took = std::chrono::duration<double>(end.at - signaled).count();
    std::printf("%s: the run ended %.2f s after the signal with status %d\n", moment.name, took, end.status);
    EXPECT_LE(end.at - signaled, kWayOutBound) << took << " s\n" << tool.output();
    if (!(moment.ending == Ending::canceled_or_done && end.status == 0)) {
      EXPECT_EQ(end.status, 1);
      EXPECT_EQ(last_protocol_line(tool.output()), "ERROR,1,User canceled.") << tool.output();
    }
    moment.cut_short(chain);

    if (moment.ending == Ending::canceled_left_mounted) {
      // What the run named is all it left; the test unmounts it as the run would have.
      EXPECT_EQ(partition_mounts(destination_disk.device()), std::vector<std::string>{chain.served_folder});
      const CommandResult unmounted = run({copy.real_diskutil(), "unmount", chain.served_folder});
      EXPECT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
    }
    EXPECT_EQ(partition_mounts(destination_disk.device()), std::vector<std::string>{});
    EXPECT_EQ(partition_mounts(source.device()), std::vector<std::string>{archive});
    EXPECT_EQ(guest_servers_of(destination), (std::map<pid_t, std::string>{}));
    EXPECT_EQ(processes_naming(destination), std::vector<pid_t>{}) << "a server or its machine is left";
    EXPECT_EQ(processes_of(copy.real_diskutil()), std::vector<pid_t>{});
    EXPECT_EQ(processes_naming(copy.resource_dir() + "/"), std::vector<pid_t>{}) << "a helper program is left";
  }
}

}  // namespace
}  // namespace qmtest
