// The diskutil program, run as the tool runs it, on loop devices: partitioning checked with
// sgdisk, sfdisk, blkid and the HFS+ checker; mounting and unmounting checked in the mount table;
// a stop request during an unmount's wait for the volume's server.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bundle.h"
#include "platform/process_identity.h"
#include "platform/sys/mount_table.h"
#include "platform/unique_descriptor.h"
#include "platform/volumes/mount_record.h"
#include "platform/volumes/volume_mount.h"
#include "tests/programs/run_diskutil.h"
#include "tests/support/command.h"
#include "tests/support/device_mounts_guard.h"
#include "tests/support/environment.h"
#include "tests/support/fuse_test_mount.h"
#include "tests/support/hfs_checker.h"
#include "tests/support/loop_device.h"
#include "tests/support/oracle_tools.h"
#include "tests/support/partition_oracles.h"
#include "tests/support/private_folder.h"
#include "tests/support/temp_dir.h"

namespace {

using qmtest::run_diskutil;
using namespace std::chrono_literals;

// "Partition GUID code" and "Partition name" of one entry as sgdisk shows it.
struct SgdiskEntry {
  std::string type;
  std::string name;
};
SgdiskEntry sgdisk_entry(const std::string& device, int number) {
  std::string info = qmtest::check_output({"sgdisk", "-i", std::to_string(number), device});
  auto value = [&](const std::string& key) {
    size_t at = info.find(key + ": ");
    if (at == std::string::npos) return std::string();
    at += key.size() + 2;
    return info.substr(at, info.find('\n', at) - at);
  };
  SgdiskEntry e;
  e.type = value("Partition GUID code");
  e.type = e.type.substr(0, e.type.find(' '));
  e.name = value("Partition name");
  if (e.name.size() >= 2 && e.name.front() == '\'' && e.name.back() == '\'') e.name = e.name.substr(1, e.name.size() - 2);
  return e;
}

class Diskutil : public testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE_ROOT();
    for (const char* program : {"sgdisk", "sfdisk", "blkid", "mkfs.vfat", "mkfs.ext4", "findmnt"}) {
      QM_REQUIRE_PROGRAM(program);
    }
    // The build puts the program where the tool looks for it.
    struct stat st;
    ASSERT_EQ(stat(platform::bundle::program_path("diskutil").c_str(), &st), 0);
    ASSERT_TRUE(st.st_mode & S_IXUSR);
  }

  // A loop device over a sparse file of `bytes`, without partitions yet.
  std::unique_ptr<qmtest::LoopDevice> disk(uint64_t bytes, const std::string& name = "disk.img",
                                           unsigned sector_size = 0) {
    qmtest::make_sparse_file(dir_.file(name), bytes);
    auto loop = std::make_unique<qmtest::LoopDevice>(dir_.file(name), sector_size);
    EXPECT_TRUE(loop->ok());
    return loop;
  }

  qmtest::TempDir dir_;
};

TEST_F(Diskutil, PartitionsADiskAsTheToolAsks) {
  auto loop = disk(1000000000ull);
  ASSERT_TRUE(loop->ok());
  qmtest::CommandResult r =
      run_diskutil({"partitionDisk", loop->name(), "2", "GPT", "hfs+", "Ondavia", "300MB", "hfs+", "Ondavia Storage", "R"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Finished partitioning " + loop->device()), std::string::npos) << r.out;

  EXPECT_NE(qmtest::check_output({"sgdisk", "-v", loop->device()}).find("No problems found"), std::string::npos);
  const struct {
    int number;
    const char* type;
    const char* name;
    const char* fs;
    const char* label;
  } expected[] = {
      {1, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI System Partition", "vfat", "EFI"},
      {2, "48465300-0000-11AA-AA11-00306543ECAC", "Ondavia", "hfsplus", "Ondavia"},
      {3, "48465300-0000-11AA-AA11-00306543ECAC", "Ondavia Storage", "hfsplus", "Ondavia Storage"},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.number);
    SgdiskEntry entry = sgdisk_entry(loop->device(), e.number);
    EXPECT_EQ(entry.type, e.type);
    EXPECT_EQ(entry.name, e.name);
    // Told to the kernel: the node exists and holds the new file system.
    auto probe = qmtest::blkid_probe(loop->partition(e.number));
    EXPECT_EQ(probe["TYPE"], e.fs);
    EXPECT_EQ(probe["LABEL"], e.label);
  }

  qmtest::SfdiskDump table = qmtest::sfdisk_dump(loop->device());
  ASSERT_EQ(table.partitions.size(), 3u);
  EXPECT_EQ(table.partitions[0].start, 2048u);
  EXPECT_EQ(table.partitions[0].size, 409600u);              // 200 MiB
  EXPECT_EQ(table.partitions[1].size, 300000000u / 512);     // decimal megabytes
  EXPECT_EQ(table.partitions[2].start % 2048, 0u);
  // The rest reaches the end of the disk (less the backup table and one alignment step).
  EXPECT_GT((table.partitions[2].start + table.partitions[2].size) * 512, 1000000000ull - (1 << 20) - 16896);

  // Not journaled ("hfs+"), and sound.
  for (int n : {2, 3}) {
    SCOPED_TRACE(n);
    std::string header = qmtest::read_range(loop->partition(n), 1024, 8);
    ASSERT_EQ(header.size(), 8u);
    EXPECT_EQ(header.substr(0, 2), "H+");
    EXPECT_EQ(static_cast<uint8_t>(header[6]) & 0x20, 0) << "journaled";
    EXPECT_TRUE(static_cast<uint8_t>(header[6]) & 0x01) << "not marked cleanly unmounted";
    std::vector<qmtest::HfsProblem> problems = qmtest::check_hfsplus(loop->partition(n));
    EXPECT_TRUE(problems.empty()) << qmtest::describe(problems);
  }
}

// With either sector size: the kernel counts its partitions in 512-byte units, the table in the
// disk's own sectors.
class DiskutilSectors : public Diskutil, public testing::WithParamInterface<unsigned> {};

TEST_P(DiskutilSectors, RepartitioningUnmountsTheDisksVolumesUnlessOneIsBusy) {
  auto loop = disk(600ull << 20, "disk.img", GetParam());
  ASSERT_TRUE(loop->ok());
  qmtest::CommandOptions layout;
  layout.input = "label: gpt\n,100M\n,100M\n,100M\n";
  ASSERT_EQ(qmtest::run({"sfdisk", "-q", "--no-reread", loop->device()}, layout).status, 0);
  loop->rescan_partitions();
  ASSERT_TRUE(qmtest::path_exists(loop->partition(3)));
  qmtest::DeviceMountsGuard guard({loop->partition(1), loop->partition(2)});
  // Labels of their own for each sector size: the cases run side by side, and a mount point
  // under /media is named after its label.
  const std::string sectors = std::to_string(GetParam());
  ASSERT_EQ(qmtest::run({"mkfs.ext4", "-q", "-F", "-L", "old one " + sectors, loop->partition(1)}).status, 0);
  ASSERT_EQ(qmtest::run({"mkfs.ext4", "-q", "-F", "-L", "old two " + sectors, loop->partition(2)}).status, 0);
  std::vector<std::string> mount_points;
  for (int n : {1, 2}) {
    qmtest::CommandResult m = run_diskutil({"mount", loop->partition(n)});
    ASSERT_EQ(m.status, 0) << m.out << m.err;
    ASSERT_EQ(qmtest::mount_points_of(loop->partition(n)).size(), 1u);
    mount_points.push_back(qmtest::mount_points_of(loop->partition(n))[0]);
  }
  const std::vector<std::string> args = {"partitionDisk", loop->device(), "1", "GPT", "jhfs+", "Fresh", "R"};
  {
    platform::UniqueDescriptor busy(open((mount_points[1] + "/open").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_GE(busy.get(), 0);
    qmtest::CommandResult r = run_diskutil(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(mount_points[1]), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("busy"), std::string::npos) << r.err;
    // The table is as it was, and the busy volume still mounted.
    EXPECT_EQ(sgdisk_entry(loop->device(), 2).name, "");
    EXPECT_EQ(qmtest::sfdisk_dump(loop->device()).partitions.size(), 3u);
    EXPECT_EQ(qmtest::mount_points_of(loop->partition(2)).size(), 1u);
  }
  qmtest::CommandResult r = run_diskutil(args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const std::string& mount_point : mount_points) {
    EXPECT_NE(r.out.find("Unmounted " + mount_point), std::string::npos) << r.out;
    EXPECT_FALSE(qmtest::path_exists(mount_point));
  }
  EXPECT_EQ(sgdisk_entry(loop->device(), 2).name, "Fresh");
  EXPECT_EQ(qmtest::blkid_probe(loop->partition(2))["LABEL"], "Fresh");
  // "jhfs+" is journaled.
  EXPECT_EQ(static_cast<uint8_t>(qmtest::read_range(loop->partition(2), 1024 + 6, 1)[0]) & 0x20, 0x20);
  // The old third partition is gone from the kernel too.
  EXPECT_FALSE(qmtest::path_exists(loop->partition(3)));
  EXPECT_EQ(qmtest::sfdisk_dump(loop->device()).partitions.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, DiskutilSectors, testing::Values(512u, 4096u));

TEST_F(Diskutil, RefusesAndLeavesTheDiskAlone) {
  auto small = disk(256ull << 20, "small.img");
  auto partitioned = disk(64ull << 20, "partitioned.img");
  ASSERT_TRUE(small->ok() && partitioned->ok());
  qmtest::CommandOptions layout;
  layout.input = "label: gpt\n,10M\n";
  ASSERT_EQ(qmtest::run({"sfdisk", "-q", "--no-reread", partitioned->device()}, layout).status, 0);
  partitioned->rescan_partitions();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {"no verb", {}, "usage"},
      {"unknown verb", {"eraseDisk", small->name()}, "usage"},
      {"mount without a device", {"mount"}, "usage"},
      {"mount with a stray word", {"mount", "readonly", small->name()}, "usage"},
      {"unmount of two things", {"unmount", "a", "b"}, "usage"},
      {"bad count", {"partitionDisk", small->name(), "x", "GPT", "hfs+", "A", "R"}, "volume count"},
      {"bad size", {"partitionDisk", small->name(), "1", "GPT", "hfs+", "A", "3 GB"}, "invalid size"},
      {"too small", {"partitionDisk", small->name(), "1", "GPT", "hfs+", "Ondavia", "3GB"}, "too small"},
      {"a partition", {"partitionDisk", partitioned->partition(1), "1", "GPT", "hfs+", "A", "R"}, "not a whole disk"},
      {"not a device", {"partitionDisk", dir_.file("small.img"), "1", "GPT", "hfs+", "A", "R"}, "not a block device"},
      {"bad name", {"partitionDisk", small->name(), "1", "GPT", "hfs+", "\xff", "R"}, "not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::CommandResult r = run_diskutil(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // Nothing was written: the small disk is still blank, the other keeps its one partition.
  EXPECT_EQ(qmtest::run({"sfdisk", "-d", small->device()}).status, 1);
  EXPECT_EQ(qmtest::sfdisk_dump(partitioned->device()).partitions.size(), 1u);
}

// The place, source, type and options of every mount of `device`, as findmnt shows them.
std::string mounts_of(const std::string& device) {
  return qmtest::run({"findmnt", "-rn", "-o", "TARGET,SOURCE,FSTYPE,VFS-OPTIONS,FS-OPTIONS", "--source", device}).out;
}

// A disk whose two volumes are mounted, one by diskutil (on a folder made for it), one by
// mount(8) with options of its own. Whatever refuses the partitioning leaves both mounted as they
// were and the table as it was: a refusal known before the first unmount comes before it, and
// one that comes after (a volume that stays busy) mounts again what was unmounted.
TEST_F(Diskutil, ARefusedPartitioningLeavesEveryVolumeMountedAsItWas) {
  auto loop = disk(600ull << 20);
  ASSERT_TRUE(loop->ok());
  qmtest::CommandOptions layout;
  layout.input = "label: gpt\n,100M\n,100M\n";
  ASSERT_EQ(qmtest::run({"sfdisk", "-q", "--no-reread", loop->device()}, layout).status, 0);
  loop->rescan_partitions();
  qmtest::DeviceMountsGuard guard({loop->partition(1), loop->partition(2)});
  ASSERT_EQ(qmtest::run({"mkfs.ext4", "-q", "-F", "-L", "kept-one", loop->partition(1)}).status, 0);
  ASSERT_EQ(qmtest::run({"mkfs.ext4", "-q", "-F", "-L", "kept-two", loop->partition(2)}).status, 0);
  const std::string own = dir_.file("own");
  ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
  ASSERT_EQ(qmtest::run({"mount", "-o", "noatime,nodev,nosuid", loop->partition(1), own}).status, 0);
  qmtest::CommandResult m = run_diskutil({"mount", loop->partition(2)});
  ASSERT_EQ(m.status, 0) << m.out << m.err;
  const std::string one = mounts_of(loop->partition(1)), two = mounts_of(loop->partition(2));
  ASSERT_NE(two, "");
  const std::string two_at = two.substr(0, two.find(' '));
  const std::string table = qmtest::check_output({"sfdisk", "-d", loop->device()});

  {
    // A loop device reads the disk: refused before anything is unmounted.
    qmtest::LoopDevice reader(loop->device(), 0, false, true);
    ASSERT_TRUE(reader.ok());
    qmtest::CommandResult r = run_diskutil({"partitionDisk", loop->name(), "1", "GPT", "hfs+", "A", "R"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the loop device " + reader.device() + " reads " + loop->device()), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Unmounted"), std::string::npos) << r.out;
  }
  {
    // Too small for the layout: refused before anything is unmounted.
    qmtest::CommandResult r = run_diskutil({"partitionDisk", loop->name(), "1", "GPT", "hfs+", "A", "3GB"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("too small"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Unmounted"), std::string::npos) << r.out;
  }
  {
    // The first volume is busy; the second, mounted on top of it in the table, goes first and
    // comes back on its own folder, made again.
    platform::UniqueDescriptor busy(open((own + "/open").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_GE(busy.get(), 0);
    qmtest::CommandResult r = run_diskutil({"partitionDisk", loop->name(), "1", "GPT", "hfs+", "A", "R"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("busy"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Unmounted " + two_at), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Mounted " + loop->partition(2) + " again on " + two_at), std::string::npos) << r.out;
  }
  EXPECT_EQ(mounts_of(loop->partition(1)), one);
  EXPECT_EQ(mounts_of(loop->partition(2)), two);
  EXPECT_EQ(qmtest::check_output({"sfdisk", "-d", loop->device()}), table);
  // Mounted again as diskutil mounts: its unmount takes the folder with it, as before.
  qmtest::CommandResult r = run_diskutil({"unmount", loop->partition(2)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(qmtest::path_exists(two_at));
  EXPECT_EQ(qmtest::run({"umount", own}).status, 0);
}

TEST_F(Diskutil, MountsUnderASafeNameAndUnmounts) {
  auto loop = disk(16ull << 20);
  ASSERT_TRUE(loop->ok());
  qmtest::DeviceMountsGuard guard({loop->device()});
  ASSERT_EQ(qmtest::run({"mkfs.ext4", "-q", "-F", "-L", "qm/../test", loop->device()}).status, 0);
  qmtest::CommandResult r = run_diskutil({"mount", "readOnly", loop->name()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> points = qmtest::mount_points_of(loop->device());
  ASSERT_EQ(points.size(), 1u);
  // A label with slashes is one folder in the media folder; a taken name would get a number.
  EXPECT_EQ(points[0].rfind("/media/qm_.._test", 0), 0u) << points[0];
  EXPECT_NE(r.out.find(points[0]), std::string::npos) << r.out;
  EXPECT_NE(qmtest::check_output({"findmnt", "-rn", "-o", "OPTIONS", points[0]}).find("ro,"), std::string::npos);

  r = run_diskutil({"unmount", loop->device()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Unmounted " + points[0]), std::string::npos) << r.out;
  EXPECT_TRUE(qmtest::mount_points_of(loop->device()).empty());
  EXPECT_FALSE(qmtest::path_exists(points[0]));

  r = run_diskutil({"unmount", loop->device()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not mounted"), std::string::npos) << r.err;
}

// A process that runs until the test ends it: the keeper of a server that never finishes.
class UnendingProcess {
 public:
  UnendingProcess() : pid_(fork()) {
    if (pid_ == 0) {
      for (;;) pause();
    }
  }
  ~UnendingProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  UnendingProcess(const UnendingProcess&) = delete;
  UnendingProcess& operator=(const UnendingProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// diskutil started in the background, its output going to `out` and `err`.
pid_t start_diskutil(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  std::vector<std::string> words = {platform::bundle::program_path("diskutil")};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || dup2(o, STDOUT_FILENO) < 0 || dup2(e, STDERR_FILENO) < 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

bool is_mount_point(const std::string& folder) {
  std::error_code ec;
  for (const auto& entry : platform::sys::read_mount_table(ec)) {
    if (entry.target == folder) return true;
  }
  return false;
}

// The unmount of a FUSE volume waits for the volume's server to finish writing (up to
// server_end_limit); here the keeper of that server never ends. The stop request that the tool
// sends on its cancel ends that wait at once: diskutil fails the unmount and leaves no record of
// the mount, which has gone.
TEST_F(Diskutil, AStopRequestEndsTheUnmountsWaitForItsServer) {
  if (!qmtest::in_private_mount_namespace()) {
    if (qmtest::run_test_in_private_mount_namespace()) GTEST_SKIP() << "skipped in its own mount namespace";
    return;
  }
  QM_REQUIRE(qmtest::path_exists("/dev/fuse"), "/dev/fuse");
  // A bound far below the server's limit, which only a wait that ignores the request reaches.
  constexpr auto kStopsWithin = 10s;
  static_assert(kStopsWithin * 10 <= platform::volumes::server_end_limit);
  const std::string records = platform::volumes::default_record_dir;
  std::string error;
  ASSERT_TRUE(qmtest::cover_folder_privately(records, error)) << error;
  const std::string folder = dir_.file("served");
  qmtest::FuseTestMount volume(folder, "/dev/quillmore-test-source");
  ASSERT_TRUE(volume.ok()) << volume.error();
  // Recorded as the volume operations record a mount of theirs whose server runs under a keeper.
  UnendingProcess keeper;
  ASSERT_GT(keeper.pid(), 0);
  const std::optional<platform::process_identity> identity = platform::identify_process(keeper.pid());
  ASSERT_TRUE(identity);
  const platform::volumes::mount_record record(records, folder);
  platform::volumes::volume_error saved;
  ASSERT_TRUE(record.save(false, saved)) << saved.message;
  qmtest::write_file(record.server_keeper_file(), identity->text() + "\n");

  const pid_t diskutil = start_diskutil({"unmount", folder}, dir_.file("out"), dir_.file("err"));
  ASSERT_GT(diskutil, 0);
  platform::UniqueDescriptor process(static_cast<int>(syscall(SYS_pidfd_open, diskutil, 0)));
  ASSERT_GE(process.get(), 0);
  // The volume leaves the table just before the wait for its server begins.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (is_mount_point(folder) && std::chrono::steady_clock::now() < until) usleep(20 * 1000);
  ASSERT_FALSE(is_mount_point(folder)) << qmtest::read_file(dir_.file("err"));

  ASSERT_EQ(kill(diskutil, SIGTERM), 0);
  pollfd ended{process.get(), POLLIN, 0};
  const bool stopped = poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(kStopsWithin).count())) == 1;
  if (!stopped) kill(diskutil, SIGKILL);
  int status = 0;
  waitpid(diskutil, &status, 0);
  ASSERT_TRUE(stopped) << "diskutil still waits for the server " << kStopsWithin.count() << " s after SIGTERM";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string said = qmtest::read_file(dir_.file("err"));
  EXPECT_NE(said.find("cannot unmount " + folder + ": canceled before the file-system server of " + folder +
                      " had finished writing to /dev/quillmore-test-source"),
            std::string::npos)
      << said;
  EXPECT_EQ(qmtest::read_file(dir_.file("out")).find("Unmounted"), std::string::npos);
  EXPECT_EQ(qmtest::run({"find", records, "-type", "f"}).out, "");
  // The folder was there before the mount: it stays.
  EXPECT_TRUE(qmtest::path_exists(folder));
}

}  // namespace
