// The whole chain on loop devices, with the real file-system server, canceled by SIGTERM at one
// moment of each of its phases, each signal sent on an event of that phase: the copy, the
// finishing, the start of the finished volume's server, the injection and the unmount. Each run
// ends within the way out's bound from the signal, with its cancel line (or, cut short only at
// its end, its success), and leaves nothing of its own mounted and no server of its own running;
// an unmount that does not end is tried no more after the cancel, and what it leaves mounted is
// named before the cancel line. Each guest mount costs about 25 s: one run per phase.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/guestfs.h"
#include "tests/support/io_throttle.h"
#include "tests/support/oracle_tools.h"
#include "tests/support/recovery_image.h"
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

// How long a run may take to reach a phase: the first start of the server's machine after a
// boot builds it, which took minutes on a busy machine.
constexpr auto kReachesPhaseWithin = 600s;

// The file-system servers (guestmount) that serve `device`, and the folder each serves.
std::map<pid_t, std::string> guest_servers_of(const std::string& device) {
  std::map<pid_t, std::string> servers;
  for (pid_t pid : processes_of("/usr/bin/guestmount")) {
    // A server may end meanwhile: its command line then reads as empty.
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> words;
    for (size_t at = 0, end; (end = cmdline.find('\0', at)) != std::string::npos; at = end + 1)
      words.push_back(cmdline.substr(at, end - at));
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] == "-a" && words[i + 1] == device) servers[pid] = words.back();
    }
  }
  return servers;
}

// Where `device` is mounted (the topmost mount); empty when it is not.
std::string mount_point_of(const std::string& device) {
  const CommandResult r = run({"findmnt", "-rn", "-o", "TARGET", "--source", device});
  std::string target = r.out.substr(0, r.out.find('\n'));
  return r.status == 0 ? target : std::string();
}

// One run of the chain, as a phase sees it.
struct Chain {
  RunningTool& tool;
  ToolCopy& copy;
  IoThrottle& slow;
  std::string destination;
  std::string log;  // the run's step log
};

// Each phase's moment: the event that it waits for (false when it never came), and what the run
// shows of the phase it cut short.
struct Phase {
  const char* name;
  std::function<bool(Chain&)> reached;
  std::function<void(Chain&, const std::string& out)> hit;
  bool may_succeed = false;  // the cancel may come when nothing is left but the last unmount
  // The copy's diskutil answers every unmount by hanging.
  bool unmount_hangs = false;
};

bool unmount_called(const ToolCopy& copy) {
  for (const std::vector<std::string>& call : copy.diskutil_calls()) {
    if (!call.empty() && call.front() == "unmount") return true;
  }
  return false;
}

int unmount_calls(const ToolCopy& copy) {
  int calls = 0;
  for (const std::vector<std::string>& call : copy.diskutil_calls()) calls += !call.empty() && call.front() == "unmount";
  return calls;
}

const Phase kPhases[] = {
    {"the copy: its first progress line",
     [](Chain& c) { return c.tool.wait_for_line(is_progress_line, kReachesPhaseWithin); },
     [](Chain& c, const std::string& out) {
       EXPECT_EQ(out.find("PROGRESS,-1.0"), std::string::npos) << out;
       const std::string log = read_file(c.log);
       EXPECT_NE(log.find("      failed: canceled"), std::string::npos) << log;
     }},
    {"the finishing: the destination open for writing again after the copy",
     [](Chain& c) {
       if (!c.tool.wait_for_line(is_progress_line, kReachesPhaseWithin)) return false;
       // Its edits wait for reads that come a few a second.
       c.slow.set({.reads_per_second = 2});
       const auto is_end_mark = [](const std::string& line) { return line == "PROGRESS,-1.0"; };
       if (!c.tool.wait_for_line(is_end_mark, kReachesPhaseWithin) || !c.tool.wait_for_line(is_end_mark, kReachesPhaseWithin))
         return false;
       wait_until([&] { return process_writes(c.tool.pid(), c.destination); }, kReachesPhaseWithin);
       return process_writes(c.tool.pid(), c.destination);
     },
     [](Chain& c, const std::string&) {
       const std::string log = read_file(c.log);
       EXPECT_NE(log.find("  failed: canceled", log.find("    clone started")), std::string::npos) << log;
       EXPECT_EQ(log.find("      failed: canceled"), std::string::npos) << log;
       EXPECT_EQ(blkid_probe(c.destination)["LABEL"], "Recovery System");
     }},
    {"the mount: the finished volume's server started",
     [](Chain& c) {
       wait_until([&] { return !guest_servers_of(c.destination).empty(); }, kReachesPhaseWithin);
       return !guest_servers_of(c.destination).empty();
     },
     [](Chain& c, const std::string&) {
       const std::string log = read_file(c.log);
       EXPECT_NE(log.find("  failed: canceled"), std::string::npos) << log;
       EXPECT_EQ(log.find("inject started"), std::string::npos) << log;
       EXPECT_EQ(blkid_probe(c.destination)["LABEL"], "Ondavia");
     }},
    {"the injection: the application's folder created under Applications",
     [](Chain& c) {
       const auto created = [&] {
         const std::string folder = mount_point_of(c.destination);
         return !folder.empty() && path_exists(folder + "/Applications/Ondavia.app");
       };
       wait_until(created, kReachesPhaseWithin);
       return created();
     },
     [](Chain& c, const std::string&) {
       const std::string log = read_file(c.log);
       EXPECT_NE(log.find("    inject started"), std::string::npos) << log;
     },
     /*may_succeed=*/true},
    {"the unmount: its diskutil hangs",
     [](Chain& c) {
       wait_until([&] { return unmount_called(c.copy); }, kReachesPhaseWithin);
       return unmount_called(c.copy);
     },
     [](Chain& c, const std::string& out) {
       // The attempt under way was the last: none after the cancel.
       EXPECT_EQ(unmount_calls(c.copy), 1);
       const std::string folder = mount_point_of(c.destination);
       ASSERT_FALSE(folder.empty()) << "the hanging unmount left nothing mounted";
       // The test's own way out: the volume goes as the tool would have unmounted it.
       const CommandResult unmounted = run({tool_resource_dir() + "/diskutil", "unmount", folder});
       EXPECT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
       const std::vector<std::string> lines = protocol_lines(out);
       ASSERT_GE(lines.size(), 2u) << out;
       EXPECT_TRUE(lines[lines.size() - 2].starts_with("Can't unmount " + folder + ": ")) << out;
     },
     /*may_succeed=*/false, /*unmount_hangs=*/true},
};

class CancellationVm : public RecoveryImageSuite {};

TEST_F(CancellationVm, SigtermAtEachPhaseEndsTheChainWithinTheBoundLeavingNothingOfItsOwn) {
  QM_REQUIRE_PROGRAM("guestmount");
  QM_REQUIRE_PROGRAM("blkid");
  QM_REQUIRE_PROGRAM("findmnt");
  QM_REQUIRE_GUESTFS();
  QM_REQUIRE(io_throttling_available(), "block-I/O throttling per control group (cgroup v1 blkio)");
  for (const Phase& phase : kPhases) {
    SCOPED_TRACE(phase.name);
    TempDir dir;
    const std::string archive = dir.file("archive");
    SourceDiskWithApp source(dir.file("source.img"), image_file(), archive);
    SourceDisk destination_disk(dir.file("destination.img"), {.partitions = {{.holds_image = false}}});
    const std::string destination = destination_disk.partition(1);
    ToolCopy copy;
    copy.fake_diskutil(phase.unmount_hangs ? "unmount" : "none", {{.status = 1, .run = "sleep 600"}});
    // The image's partition of 32 MiB takes eight seconds to copy.
    IoThrottle slow(destination, {.write_bytes_per_second = 4 << 20});
    RunningTool tool({"auto_clone_inject", "--app", source.app, destination},
                     {.executable = copy.executable(), .throttle = &slow});
    Chain chain{tool, copy, slow, destination, archive + "/logs/prepare.log"};
    ASSERT_TRUE(phase.reached(chain)) << "the phase never came:\n" << tool.output();

    tool.signal(SIGTERM);
    const Clock::time_point signaled = Clock::now();
    const RunningTool::End end = tool.wait_for_end(kReachesPhaseWithin);
    ASSERT_TRUE(end.ended) << tool.output();
    std::printf("%s: the run ended %.2f s after the signal\n", phase.name,
                std::chrono::duration<double>(end.at - signaled).count());
    EXPECT_LE(end.at - signaled, kWayOutBound) << tool.output();
    if (!(phase.may_succeed && end.status == 0)) {
      EXPECT_EQ(end.status, 1);
      EXPECT_EQ(last_protocol_line(tool.output()), "ERROR,1,User canceled.") << tool.output();
    }
    phase.hit(chain, tool.output());

    EXPECT_EQ(partition_mounts(destination_disk.device()), std::vector<std::string>{});
    EXPECT_EQ(partition_mounts(source.device()), std::vector<std::string>{archive});
    wait_until([&] { return guest_servers_of(destination).empty(); }, 60s);
    EXPECT_EQ(guest_servers_of(destination), (std::map<pid_t, std::string>{}));
    EXPECT_EQ(processes_of(copy.real_diskutil()), std::vector<pid_t>{});
  }
}

}  // namespace
}  // namespace qmtest
