// The destination of the tool's writing commands, run as the desktop application runs them, on
// loop devices: the disk the running system stands on is never unmounted or written (a disk of
// ours made the system's in a mount namespace of the run's own, and this machine's own root
// disk); every refusal that can be known before an unmount comes before it; the run finds its
// own mount of the destination whatever name it was given; and nothing but a block device is
// written.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/attached_disk.h"
#include "tests/support/command.h"
#include "tests/support/device_mounts_guard.h"
#include "tests/support/environment.h"
#include "tests/support/loop_device.h"
#include "tests/support/mount.h"
#include "tests/support/oracle_tools.h"
#include "tests/support/recovery_image.h"
#include "tests/support/recovery_volume.h"
#include "tests/support/source_disk.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_copy.h"
#include "tests/system/disk_commands_cases.h"

namespace qmtest {
namespace {

const char kBusy[] = "ERROR,805,Failed to open disk (Device or resource busy)";

// The mount table as findmnt shows it: each mount's place, source, type and options.
std::string mount_table(const std::vector<std::string>& selection = {}) {
  std::vector<std::string> argv = {"findmnt", "-rn", "-o", "TARGET,SOURCE,FSTYPE,OPTIONS"};
  argv.insert(argv.end(), selection.begin(), selection.end());
  return run(argv).out;
}

// The lines of a mount table (as mount_table writes it) whose source is one of `disks` or one of
// their partitions: what a test can compare, while other programs on the machine mount and
// unmount their own volumes (removing a mount point of theirs takes its mount from every mount
// namespace).
std::string mounts_of_disks(const std::string& table, const std::vector<std::string>& disks) {
  std::string kept;
  size_t at = 0;
  while (at < table.size()) {
    const size_t end = std::min(table.find('\n', at), table.size());
    const std::string line = table.substr(at, end - at);
    const size_t source = line.find(' ') + 1;
    const std::string device = line.substr(source, line.find(' ', source) - source);
    if (std::any_of(disks.begin(), disks.end(), [&](const std::string& disk) {
          return device == disk || (device.starts_with(disk + "p") && device.size() > disk.size() + 1);
        }))
      kept += line + "\n";
    at = end + 1;
  }
  return kept;
}

// A run of the built tool in a mount namespace of its own in which `volume` is mounted read-only
// on `place`: a machine whose system lives on that volume's disk. The tool takes nothing from
// its environment that says so; it sees the namespace's mount table.
struct SystemRun {
  CommandResult tool;
  std::string mounts_before;  // the namespace's mount table just before the run
  std::string mounts_after;   // and just after it
};

SystemRun run_with_system_volume(const std::string& volume, const std::string& place, const TempDir& dir,
                                 const std::vector<std::string>& arguments) {
  const std::string script =
      "volume=$1 place=$2 dir=$3; shift 3\n"
      "mount -o ro \"$volume\" \"$place\" || exit 90\n"
      "findmnt -rn -o TARGET,SOURCE,FSTYPE,OPTIONS > \"$dir/before\"\n"
      "\"$@\"; status=$?\n"
      "findmnt -rn -o TARGET,SOURCE,FSTYPE,OPTIONS > \"$dir/after\"\n"
      "exit $status\n";
  std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script,
                                   "sh",      volume,    place,           dir.path(), bin_dir() + "/quillmore"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  SystemRun r;
  r.tool = run(argv);
  r.mounts_before = path_exists(dir.file("before")) ? read_file(dir.file("before")) : "";
  r.mounts_after = path_exists(dir.file("after")) ? read_file(dir.file("after")) : "";
  unlink(dir.file("before").c_str());
  unlink(dir.file("after").c_str());
  return r;
}

// A source for every run: a disk whose mounted volume "Archive" holds the image and the
// application (and so the step log).
class Destination : public RecoveryImageSuite {
 protected:
  void SetUp() override {
    RecoveryImageSuite::SetUp();
    if (set_up_stopped()) return;
    QM_REQUIRE_PROGRAM("findmnt");
    archive_ = dir_.file("archive");
    source_ = std::make_unique<SourceDisk>(
        dir_.file("source.img"), SourceDiskLayout{.image = image_file(), .partitions = {mounted_volume(archive_)}});
    make_app_bundle(app());
  }
  void TearDown() override { source_.reset(); }

  std::string app() const { return archive_ + "/Ondavia.app"; }

  TempDir dir_;
  std::string archive_;
  std::unique_ptr<SourceDisk> source_;
};

// A disk of ours is the system's in the run's own mount namespace, where its first partition is
// /home: no command unmounts or writes anything of it, and each says so with its ERROR line.
TEST_F(Destination, TheSystemDiskIsNeitherUnmountedNorWritten) {
  QM_REQUIRE_PROGRAM("unshare");
  SourceDisk system(dir_.file("system.img"),
                    {.partitions = {{.label = "Home", .holds_image = false}, {.holds_image = false}}});
  const std::string before = sha256_of(system.device());
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string error;  // the beginning of the ERROR line
  } cases[] = {
      {"the chain onto an idle partition of the system disk",
       {"auto_clone_inject", "--app", app(), "--clonedest", system.partition(2)}, kBusy},
      {"the chain onto the volume of /home", {"auto_clone_inject", "--app", app(), "--clonedest", system.partition(1)},
       kBusy},
      {"the chain onto the system's whole disk", {"auto_clone_inject", "--app", app(), system.device()}, kBusy},
      {"a clone onto an idle partition of the system disk", {"clone", system.partition(2)}, kBusy},
      {"the partitioning of the system disk", {"partition_dest", "--disk", system.device()}, "ERROR,-1,Command '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SystemRun r = run_with_system_volume(system.partition(1), "/home", dir_, c.arguments);
    EXPECT_EQ(r.tool.status, 1) << r.tool.out << r.tool.err;
    const std::vector<std::string> lines = protocol_lines(r.tool.out);
    const auto error = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("ERROR"); });
    ASSERT_NE(error, lines.end()) << r.tool.out;
    EXPECT_TRUE(error->starts_with(c.error)) << r.tool.out;
    const std::string ours = mounts_of_disks(r.mounts_before, {system.device(), source_->device()});
    EXPECT_NE(ours.find("/home " + system.partition(1) + " ext4 ro"), std::string::npos) << r.mounts_before;
    EXPECT_NE(ours.find(archive_ + " " + source_->partition(1) + " "), std::string::npos) << r.mounts_before;
    EXPECT_EQ(mounts_of_disks(r.mounts_after, {system.device(), source_->device()}), ours);
  }
  // The partitioning's own refusal, which the ERROR line quotes.
  const SystemRun r = run_with_system_volume(system.partition(1), "/home", dir_,
                                             {"partition_dest", "--disk", system.device()});
  EXPECT_NE(r.tool.out.find(system.device() + " lies on the disk of the running system, which holds /home"),
            std::string::npos)
      << r.tool.out;
  EXPECT_EQ(sha256_of(system.device()), before);
  EXPECT_EQ(partition_mounts(system.device()), std::vector<std::string>{});
}

// The disk that holds this machine's "/": only the clone and the chain's given destination, and
// only onto that device itself, so that a fault could not unmount or write anything else of it.
TEST_F(Destination, ThisMachinesRootDiskIsRefused) {
  const std::string root = check_output_trimmed({"findmnt", "-n", "-e", "-o", "SOURCE", "/"});
  QM_REQUIRE(root.rfind("/dev/", 0) == 0, "a root file system on a block device");
  const std::string before = mount_table({"--source", root});
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"clone", root},
        std::vector<std::string>{"auto_clone_inject", "--app", app(), "--clonedest", root}}) {
    SCOPED_TRACE(arguments.front());
    const CommandResult r = run_quillmore(arguments);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(last_protocol_line(r.out), kBusy) << r.out;
    EXPECT_EQ(mount_table({"--source", root}), before);
  }
  EXPECT_NE(read_file(archive_ + "/logs/prepare.log").find("lies on the disk of the running system, which holds /"),
            std::string::npos);
}

// A destination too small for the image's partition, one that holds the image (and the
// application, and the step log), or one that is write-protected: refused while it is still
// mounted where it was.
TEST_F(Destination, ARefusedDestinationStaysMounted) {
  QM_REQUIRE_PROGRAM("mkfs.ext4");
  const std::string small = dir_.file("small");
  SourceDisk other(dir_.file("other.img"),
                   {.partitions = {{.size = 8ull << 20, .holds_image = false, .mount_at = small}}});
  write_file(small + "/keep", "still here\n");
  make_sparse_file(dir_.file("protected.img"), 96ull << 20);
  ASSERT_EQ(run({"mkfs.ext4", "-q", "-F", dir_.file("protected.img")}).status, 0);
  LoopDevice protected_disk(dir_.file("protected.img"), 0, false, true);
  ASSERT_TRUE(protected_disk.ok());
  const std::string protected_at = dir_.file("protected");
  ASSERT_EQ(mkdir(protected_at.c_str(), 0755), 0);
  Mount protected_mount(protected_disk.device(), protected_at, "", "ro");
  ASSERT_TRUE(protected_mount.ok());
  struct Case {
    const char* name;
    std::string destination;
    std::string mounted_at;
    std::string last_line;
  } cases[] = {
      {"too small", other.partition(1), small, "ERROR,806,Invalid disk size."},
      {"holding the image", source_->partition(1), archive_, kBusy},
      {"write-protected", protected_disk.device(), protected_at, "ERROR,805,Failed to open disk (Read-only file system)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandResult r = run_quillmore({"auto_clone_inject", "--app", app(), "--clonedest", c.destination});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(last_protocol_line(r.out), c.last_line) << r.out;
    EXPECT_EQ(mount_points_of(c.destination), std::vector<std::string>{c.mounted_at});
  }
  EXPECT_EQ(read_file(small + "/keep"), "still here\n");
}

// The image as the search opened it decides whether the destination holds it: here the volume
// reaches its image only through an absolute link of its own ("/store/real", which leads elsewhere
// from outside the volume), and the application lies on a volume of its own, so nothing else ties
// the run to the volume. The destination is refused while it is still mounted.
TEST_F(Destination, ADestinationHoldingTheImageThroughItsOwnLinkStaysMounted) {
  const std::string boot = archive_ + "/" + kRecoveryImageFolder;
  ASSERT_EQ(mkdir((archive_ + "/store").c_str(), 0755), 0);
  ASSERT_EQ(rename(boot.c_str(), (archive_ + "/store/real").c_str()), 0);
  ASSERT_EQ(symlink("/store/real", boot.c_str()), 0);
  ASSERT_FALSE(path_exists("/store/real/" + std::string(kRecoveryImageName)));
  const std::string apart = dir_.file("apart");
  SourceDisk apps(dir_.file("apps.img"), {.partitions = {{.label = "Apps", .holds_image = false, .mount_at = apart}}});
  make_app_bundle(apart + "/Ondavia.app");
  const CommandResult r =
      run_quillmore({"auto_clone_inject", "--app", apart + "/Ondavia.app", "--clonedest", source_->partition(1)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(last_protocol_line(r.out), kBusy) << r.out;
  EXPECT_EQ(mount_points_of(source_->partition(1)), std::vector<std::string>{archive_});
  const std::string log = read_file(apart + "/logs/prepare.log");
  EXPECT_NE(log.find(source_->partition(1) + " holds " + boot + "/"), std::string::npos) << log;
}

// The destination named through a link of our own, and a whole disk by its bare kernel name: the
// run mounts the finished volume and finds that mount by the device's number, so it unmounts it
// again on its way out. The kernel has no HFS+ driver, so the fake mount formats the destination
// as ext4 and mounts that, where the injection fails.
TEST_F(Destination, NothingOfTheRunStaysMountedWhateverNameTheDestinationHas) {
  QM_REQUIRE_PROGRAM("mkfs.ext4");
  SourceDisk target(dir_.file("target.img"), {.partitions = {{.holds_image = false}}});
  AttachedDisk whole(dir_.file("whole.img"), 64ull << 20);
  const std::string link = dir_.file("by-id-link");
  ASSERT_EQ(symlink(target.partition(1).c_str(), link.c_str()), 0);
  const std::string finished = dir_.file("finished");
  struct Case {
    const char* name;
    std::string given;
    std::string device;  // the node it names
  } cases[] = {
      {"a link to a partition", link, target.partition(1)},
      {"a whole disk by its bare kernel name", whole.device().substr(std::string("/dev/").size()), whole.device()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceMountsGuard guard({c.device});
    ToolCopy tool;
    tool.fake_diskutil("mount", {{.run = "mkfs.ext4 -q -F \"$2\" && mkdir -p '" + finished + "' && mount \"$2\" '" +
                                         finished + "'"}});
    const CommandResult r = tool.run({"auto_clone_inject", "--app", app(), "--clonedest", c.given});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(last_protocol_line(r.out).starts_with("ERROR,9,")) << r.out;
    // Every step knew the destination by its node.
    EXPECT_TRUE(diskutil_called(tool.diskutil_calls(), {"mount", c.device}));
    EXPECT_TRUE(diskutil_called(tool.diskutil_calls(), {"unmount", finished}));
    EXPECT_EQ(mount_points_of(c.device), std::vector<std::string>{});
  }
}

// A regular file is no disk: neither the clone nor the chain writes it, however large it is.
TEST_F(Destination, ARegularFileIsNeverWritten) {
  const std::string file = dir_.file("disk.img");
  write_file(file, std::string(64 << 20, 'x'));
  const std::string before = sha256_of(file);
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"clone", file},
        std::vector<std::string>{"auto_clone_inject", "--app", app(), "--clonedest", file}}) {
    SCOPED_TRACE(arguments.front());
    const CommandResult r = run_quillmore(arguments);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(last_protocol_line(r.out), "ERROR,805,Failed to open disk (Invalid argument)") << r.out;
  }
  EXPECT_EQ(sha256_of(file), before);
}

// A loop device reads the destination's disk, and a partition of that loop device is mounted:
// the kernel sees no claim on the disk, but nothing of it is written.
TEST_F(Destination, ADiskThatALoopDeviceReadsIsNeverWritten) {
  SourceDisk target(dir_.file("target.img"),
                    {.partitions = {{.label = "Inner", .holds_image = false}, {.holds_image = false}}});
  LoopDevice over(target.device(), 0, true);
  ASSERT_TRUE(over.ok());
  ASSERT_EQ(mkdir(dir_.file("inner").c_str(), 0755), 0);
  Mount inner(over.partition(1), dir_.file("inner"), "", "ro");
  ASSERT_TRUE(inner.ok());
  const std::string before = sha256_of(target.device());
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"clone", target.partition(1)}, std::vector<std::string>{"clone", target.device()},
        std::vector<std::string>{"auto_clone_inject", "--app", app(), "--clonedest", target.partition(2)}}) {
    SCOPED_TRACE(arguments.back());
    const CommandResult r = run_quillmore(arguments);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(last_protocol_line(r.out), kBusy) << r.out;
  }
  EXPECT_EQ(sha256_of(target.device()), before);
  EXPECT_EQ(mount_points_of(over.partition(1)), std::vector<std::string>{dir_.file("inner")});
}

}  // namespace
}  // namespace qmtest
