// Mounting and unmounting volumes on loop devices through the kernel, with the media and record
// folders of the test's own.
#include "platform/volumes/volume_mount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sys/device_mounts.h"
#include "platform/unique_descriptor.h"
#include "tests/support/command.h"
#include "tests/support/device_mounts_guard.h"
#include "tests/support/environment.h"
#include "tests/support/fake_guestmount.h"
#include "tests/support/fuse_test_mount.h"
#include "tests/support/hfs_volume_sources.h"
#include "tests/support/loop_device.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace {

namespace volumes = platform::volumes;
namespace sys = platform::sys;
using namespace std::chrono_literals;

std::vector<std::string> mount_points(const std::vector<volumes::unmounted_volume>& unmounted) {
  std::vector<std::string> out;
  for (const auto& v : unmounted) out.push_back(v.mount_point);
  return out;
}

// An ext4 volume with the given label on a loop device of its own.
struct LabelledVolume {
  LabelledVolume(const qmtest::TempDir& dir, const std::string& image, const std::string& label,
                 bool read_only = false) {
    qmtest::make_sparse_file(dir.file(image), 16 << 20);
    EXPECT_EQ(qmtest::run({"mkfs.ext4", "-q", "-F", "-L", label, dir.file(image)}).status, 0);
    loop = std::make_unique<qmtest::LoopDevice>(dir.file(image), 0, false, read_only);
  }
  std::unique_ptr<qmtest::LoopDevice> loop;
};

class VolumeMount : public testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE_ROOT();
    QM_REQUIRE_PROGRAM("mkfs.ext4");
    places_.media_dir = dir_.file("media");
    places_.record_dir = dir_.file("run/mounts");
  }

  // The table's entry for a mount point; fails the test when there is none.
  sys::mount_entry entry_at(const std::string& mount_point) {
    std::error_code ec;
    for (const auto& e : sys::read_mount_table(ec)) {
      if (e.target == mount_point) return e;
    }
    ADD_FAILURE() << mount_point << " is not mounted";
    return {};
  }

  bool is_mounted(const std::string& mount_point) {
    std::error_code ec;
    for (const auto& e : sys::read_mount_table(ec)) {
      if (e.target == mount_point) return true;
    }
    return false;
  }

  volumes::mounted_volume mount(const std::string& device, bool read_only = false) {
    volumes::mounted_volume out;
    volumes::volume_error error;
    EXPECT_TRUE(volumes::mount_volume({device, read_only, ""}, out, error, places_)) << error.message;
    return out;
  }

  qmtest::TempDir dir_;
  volumes::volume_places places_;
};

TEST_F(VolumeMount, MountsUnderTheLabelAndTakesTheFolderAwayAgain) {
  LabelledVolume first(dir_, "a.img", "Backup/2024");
  LabelledVolume second(dir_, "b.img", "Backup/2024");
  ASSERT_TRUE(first.loop->ok() && second.loop->ok());
  qmtest::DeviceMountsGuard guard({first.loop->device(), second.loop->device()});

  // By kernel name, as the tool's callers name devices.
  volumes::mounted_volume a = mount(first.loop->name());
  EXPECT_EQ(a.device, first.loop->device());
  EXPECT_EQ(a.mount_point, places_.media_dir + "/Backup_2024");
  EXPECT_EQ(a.type, "ext4");
  EXPECT_EQ(a.label, "Backup/2024");
  EXPECT_FALSE(a.already_mounted);
  sys::mount_entry entry = entry_at(a.mount_point);
  EXPECT_EQ(entry.fs_type, "ext4");
  for (const char* option : {"rw", "nosuid", "nodev"})
    EXPECT_NE(("," + entry.options + ",").find(std::string(",") + option + ","), std::string::npos) << entry.options;
  qmtest::write_file(a.mount_point + "/note.txt", "kept");

  // Mounting it again changes nothing and tells where it is.
  volumes::mounted_volume again = mount(first.loop->device());
  EXPECT_TRUE(again.already_mounted);
  EXPECT_EQ(again.mount_point, a.mount_point);

  volumes::mounted_volume b = mount(second.loop->device());
  EXPECT_EQ(b.mount_point, places_.media_dir + "/Backup_2024 1");

  std::vector<volumes::unmounted_volume> unmounted;
  volumes::volume_error error;
  ASSERT_TRUE(volumes::unmount_volume(first.loop->device(), unmounted, error, places_)) << error.message;
  EXPECT_EQ(mount_points(unmounted), std::vector<std::string>{a.mount_point});
  EXPECT_FALSE(qmtest::path_exists(a.mount_point));
  unmounted.clear();
  ASSERT_TRUE(volumes::unmount_volume(b.mount_point, unmounted, error, places_)) << error.message;
  EXPECT_EQ(mount_points(unmounted), std::vector<std::string>{b.mount_point});
  EXPECT_FALSE(qmtest::path_exists(b.mount_point));
  EXPECT_EQ(qmtest::run({"rmdir", places_.record_dir}).status, 0) << "records were left behind";

  // What was written reached the volume.
  volumes::mounted_volume reread = mount(first.loop->device(), true);
  EXPECT_EQ(qmtest::read_file(reread.mount_point + "/note.txt"), "kept");
  ASSERT_TRUE(volumes::unmount_volume(reread.mount_point, unmounted, error, places_)) << error.message;
}

TEST_F(VolumeMount, ReadOnlyMountsRefuseWrites) {
  LabelledVolume volume(dir_, "a.img", "Archive");
  ASSERT_TRUE(volume.loop->ok());
  qmtest::DeviceMountsGuard guard({volume.loop->device()});
  volumes::mounted_volume v = mount(volume.loop->device(), true);
  EXPECT_NE(("," + entry_at(v.mount_point).options + ",").find(",ro,"), std::string::npos);
  platform::UniqueDescriptor fd(open((v.mount_point + "/new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  EXPECT_LT(fd.get(), 0);
  EXPECT_EQ(errno, EROFS);
  std::vector<volumes::unmounted_volume> unmounted;
  volumes::volume_error error;
  EXPECT_TRUE(volumes::unmount_volume(v.mount_point, unmounted, error, places_)) << error.message;
}

TEST_F(VolumeMount, AVolumeInUseStaysMounted) {
  LabelledVolume volume(dir_, "a.img", "Busy");
  ASSERT_TRUE(volume.loop->ok());
  qmtest::DeviceMountsGuard guard({volume.loop->device()});
  volumes::mounted_volume v = mount(volume.loop->device());
  std::vector<volumes::unmounted_volume> unmounted;
  volumes::volume_error error;
  {
    platform::UniqueDescriptor open_file(open((v.mount_point + "/open").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_GE(open_file.get(), 0);
    for (const std::string& target : {volume.loop->device(), v.mount_point}) {
      SCOPED_TRACE(target);
      EXPECT_FALSE(volumes::unmount_volume(target, unmounted, error, places_));
      EXPECT_EQ(error.code, EBUSY) << error.message;
      EXPECT_NE(error.message.find(v.mount_point), std::string::npos) << error.message;
      EXPECT_TRUE(is_mounted(v.mount_point));
      EXPECT_TRUE(unmounted.empty());
    }
  }
  EXPECT_TRUE(volumes::unmount_volume(v.mount_point, unmounted, error, places_)) << error.message;
  EXPECT_FALSE(is_mounted(v.mount_point));
}

TEST_F(VolumeMount, AGivenFolderStaysAfterTheUnmount) {
  LabelledVolume volume(dir_, "a.img", "Placed");
  ASSERT_TRUE(volume.loop->ok());
  qmtest::DeviceMountsGuard guard({volume.loop->device()});
  const std::string folder = dir_.file("here");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  volumes::mounted_volume v;
  volumes::volume_error error;
  ASSERT_TRUE(volumes::mount_volume({volume.loop->device(), false, folder}, v, error, places_)) << error.message;
  EXPECT_EQ(v.mount_point, folder);
  EXPECT_FALSE(qmtest::path_exists(places_.media_dir));
  std::vector<volumes::unmounted_volume> unmounted;
  ASSERT_TRUE(volumes::unmount_volume(volume.loop->name(), unmounted, error, places_)) << error.message;
  EXPECT_TRUE(qmtest::path_exists(folder));
}

TEST_F(VolumeMount, AWriteProtectedDeviceIsNotMountedReadWrite) {
  LabelledVolume volume(dir_, "a.img", "Locked", true);
  ASSERT_TRUE(volume.loop->ok());
  qmtest::DeviceMountsGuard guard({volume.loop->device()});
  volumes::mounted_volume v;
  volumes::volume_error error;
  // Asked read-write, the kernel side would quietly mount it read-only.
  EXPECT_FALSE(volumes::mount_volume({volume.loop->device(), false, ""}, v, error, places_));
  EXPECT_EQ(error.code, EROFS) << error.message;
  EXPECT_TRUE(qmtest::mount_points_of(volume.loop->device()).empty());
  EXPECT_FALSE(qmtest::path_exists(places_.media_dir + "/Locked"));
  v = mount(volume.loop->device(), true);
  std::vector<volumes::unmounted_volume> unmounted;
  EXPECT_TRUE(volumes::unmount_volume(v.mount_point, unmounted, error, places_)) << error.message;
}

TEST_F(VolumeMount, Refusals) {
  qmtest::make_sparse_file(dir_.file("blank.img"), 8 << 20);
  qmtest::LoopDevice blank(dir_.file("blank.img"));
  ASSERT_TRUE(blank.ok());
  const std::string plain_folder = dir_.file("folder");
  ASSERT_EQ(mkdir(plain_folder.c_str(), 0755), 0);
  struct Case {
    const char* name;
    bool mount;  // else unmount
    std::string target;
    int code;
  };
  const Case cases[] = {
      {"mount a regular file", true, dir_.file("blank.img"), ENOTBLK},
      {"mount a missing device", true, "/dev/no-such-device", ENOENT},
      {"mount a device without a file system", true, blank.device(), ENODEV},
      {"unmount a device that is not mounted", false, blank.device(), EINVAL},
      {"unmount a folder that is not a mount point", false, plain_folder, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    volumes::volume_error error;
    if (c.mount) {
      volumes::mounted_volume v;
      EXPECT_FALSE(volumes::mount_volume({c.target, false, ""}, v, error, places_));
    } else {
      std::vector<volumes::unmounted_volume> unmounted;
      EXPECT_FALSE(volumes::unmount_volume(c.target, unmounted, error, places_));
    }
    EXPECT_EQ(error.code, c.code) << error.message;
    EXPECT_FALSE(error.message.empty());
  }
  EXPECT_FALSE(qmtest::path_exists(places_.media_dir + "/Untitled"));
}

TEST_F(VolumeMount, UnmountingADiskTakesEveryPartition) {
  QM_REQUIRE_PROGRAM("sfdisk");
  qmtest::make_sparse_file(dir_.file("disk.img"), 64 << 20);
  qmtest::LoopDevice disk(dir_.file("disk.img"));
  ASSERT_TRUE(disk.ok());
  qmtest::CommandOptions script;
  script.input = "label: gpt\n,20M\n,20M\n";
  ASSERT_EQ(qmtest::run({"sfdisk", "-q", "--no-reread", disk.device()}, script).status, 0);
  disk.rescan_partitions();
  qmtest::DeviceMountsGuard guard({disk.partition(1), disk.partition(2)});
  for (int n : {1, 2})
    ASSERT_EQ(qmtest::run({"mkfs.ext4", "-q", "-F", "-L", "Part " + std::to_string(n), disk.partition(n)}).status, 0);
  volumes::mounted_volume one = mount(disk.partition(1));
  // The second is mounted inside the first: it has to go first.
  const std::string inner = one.mount_point + "/inner";
  ASSERT_EQ(mkdir(inner.c_str(), 0755), 0);
  volumes::mounted_volume two;
  volumes::volume_error error;
  ASSERT_TRUE(volumes::mount_volume({disk.partition(2), false, inner}, two, error, places_)) << error.message;

  std::vector<volumes::unmounted_volume> unmounted;
  ASSERT_TRUE(volumes::unmount_disk(disk.name(), unmounted, error, places_)) << error.message;
  EXPECT_EQ(mount_points(unmounted), (std::vector<std::string>{inner, one.mount_point}));
  EXPECT_TRUE(qmtest::mount_points_of(disk.partition(1)).empty());
  EXPECT_TRUE(qmtest::mount_points_of(disk.partition(2)).empty());
  // Nothing mounted is nothing to do.
  unmounted.clear();
  EXPECT_TRUE(volumes::unmount_disk(disk.device(), unmounted, error, places_)) << error.message;
  EXPECT_TRUE(unmounted.empty());
}

// A fresh HFS+ volume named "Served" in the image `image` (16 MiB); one that was not cleanly
// unmounted has its attribute bit 8 cleared (byte 6 of the header at 1024).
void make_hfs_plus_image(const std::string& image, bool journaled, bool clean = true) {
  qmtest::format_or_throw({.target = image, .size = 16 << 20, .volume_name = "Served", .journaled = journaled});
  if (clean) return;
  std::string header = qmtest::read_range(image, 1024, 512);
  header[6] = static_cast<char>(header[6] & ~0x01);
  qmtest::CommandOptions patch;
  patch.input = header;
  ASSERT_EQ(qmtest::run({"dd", "of=" + image, "bs=512", "seek=2", "conv=notrunc", "status=none"}, patch).status, 0);
}

// A kernel that answers every mount with `code`, or mounts a tmpfs named after the device where
// it accepts (0), and remembers what it was asked.
struct FakeKernel {
  int code = 0;
  std::vector<std::string> asked;  // "TYPE OPTIONS" per mount

  volumes::kernel_mounter mounter() {
    return [this](const std::string& device, const std::string& type, const std::string& mount_point,
                  const std::string& options, volumes::volume_error& error) {
      asked.push_back(type + " " + options);
      if (code != 0) return volumes::fail(error, code, "refused by the test's kernel");
      return volumes::kernel_mount(device, "tmpfs", mount_point, "size=1m", error);
    };
  }
};

class HfsPlusMount : public VolumeMount {
 protected:
  void SetUp() override {
    VolumeMount::SetUp();
    // No KVM to check: the emulator, as on most machines that run these tests.
    places_.appliance.kvm_device = dir_.file("no-kvm");
    places_.appliance.answer_file = dir_.file("run/appliance");
  }

  // Nothing is left of a failed attempt or an unmount: no folder, no record, no mount of the
  // device, and (where the test started no process of its own) no server's keeper.
  void expect_nothing_left(const std::string& device, bool test_has_children = false) {
    EXPECT_FALSE(qmtest::path_exists(places_.media_dir + "/Served"));
    EXPECT_EQ(qmtest::run({"find", places_.record_dir, "-type", "f"}).out, "");
    EXPECT_TRUE(qmtest::mount_points_of(device).empty());
    std::error_code ec;
    for (const auto& e : sys::read_mount_table(ec)) EXPECT_NE(e.target, places_.media_dir + "/Served");
    if (!test_has_children) {
      EXPECT_FALSE(qmtest::has_children()) << "a process that the mount started is left";
    }
  }
};

// The kernel is asked first, whatever /proc/filesystems lists (a module loads at the first
// mount); only its answer that it has no such file system sends HFS+ to the FUSE server.
TEST_F(HfsPlusMount, TheKernelIsAskedFirstAndOnlyItsMissingDriverStartsTheServer) {
  qmtest::FakeGuestmount server(dir_.file("server"), qmtest::FakeGuestmount::Kind::dies_while_starting);
  places_.guestmount = server.program();
  make_hfs_plus_image(dir_.file("hfs.img"), true);
  qmtest::LoopDevice hfs(dir_.file("hfs.img"));
  LabelledVolume ext4(dir_, "ext4.img", "Served");
  ASSERT_TRUE(hfs.ok() && ext4.loop->ok());
  qmtest::DeviceMountsGuard guard({hfs.device(), ext4.loop->device()});
  struct Case {
    const char* name;
    std::string device;
    int kernel_answer;
    int code;           // of the mount; 0 for success
    bool server_asked;
    std::string asked;  // what the kernel was asked
  };
  const Case cases[] = {
      {"the kernel mounts HFS+: no server", hfs.device(), 0, 0, false, "hfsplus rw,nosuid,nodev,force"},
      {"no such file system: the server", hfs.device(), ENODEV, EIO, true, "hfsplus rw,nosuid,nodev,force"},
      {"any other refusal is the mount's answer", hfs.device(), EINVAL, EINVAL, false, "hfsplus rw,nosuid,nodev,force"},
      {"a kernel without the driver of another type: no server", ext4.loop->device(), ENODEV, ENODEV, false,
       "ext4 rw,nosuid,nodev"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKernel kernel{c.kernel_answer, {}};
    places_.kernel = kernel.mounter();
    unlink((dir_.file("server") + "/arguments").c_str());
    volumes::mounted_volume v;
    volumes::volume_error error;
    EXPECT_EQ(volumes::mount_volume({c.device, false, ""}, v, error, places_), c.code == 0);
    EXPECT_EQ(error.code, c.code) << error.message;
    EXPECT_EQ(kernel.asked, std::vector<std::string>{c.asked});
    EXPECT_EQ(!server.arguments().empty(), c.server_asked);
    EXPECT_EQ(server.left_running(), "");
    if (c.code != 0) {
      expect_nothing_left(c.device);
      continue;
    }
    EXPECT_EQ(v.mount_point, places_.media_dir + "/Served");
    std::vector<volumes::unmounted_volume> unmounted;
    EXPECT_TRUE(volumes::unmount_volume(v.mount_point, unmounted, error, places_)) << error.message;
    expect_nothing_left(c.device);
  }
}

// This machine's own kernel: it mounts HFS+ itself, or answers that it has no such file system
// (and the volume then goes to the server), never anything else.
TEST_F(HfsPlusMount, TheLiveKernelMountsHfsPlusOrHasNoSuchFileSystem) {
  make_hfs_plus_image(dir_.file("hfs.img"), true);
  qmtest::LoopDevice hfs(dir_.file("hfs.img"));
  ASSERT_TRUE(hfs.ok());
  qmtest::DeviceMountsGuard guard({hfs.device()});
  const std::string folder = dir_.file("here");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  volumes::volume_error error;
  if (volumes::kernel_mount(hfs.device(), "hfsplus", folder, "ro,nosuid,nodev", error)) {
    EXPECT_TRUE(volumes::kernel_unmount(folder, error)) << error.message;
  } else {
    EXPECT_EQ(error.code, ENODEV) << error.message;
  }
}

// HFS+ that the kernel cannot mount goes to the FUSE server; a stand-in server records what it was
// asked and refuses, so that no virtual machine is needed to see the request.
TEST_F(HfsPlusMount, TheServerGetsTheOptionsTheHeaderCallsForAndTheEmulator) {
  FakeKernel kernel{ENODEV, {}};
  places_.kernel = kernel.mounter();
  qmtest::FakeGuestmount server(dir_.file("server"), qmtest::FakeGuestmount::Kind::dies_while_starting);
  places_.guestmount = server.program();
  struct Case {
    const char* name;
    bool journaled;
    bool clean;
    bool read_only;
    std::vector<std::string> expected;  // the arguments between the device and the fsname option
    int code;
  };
  const Case cases[] = {
      {"journaled, read-write: forced", true, true, false, {"--rw", "-m", "/dev/sda:/:force"}, EIO},
      {"not journaled, read-write", false, true, false, {"--rw", "-m", "/dev/sda"}, EIO},
      {"journaled, read-only", true, true, true, {"--ro", "-m", "/dev/sda", "-o", "ro"}, EIO},
      {"not cleanly unmounted, read-only", false, false, true, {"--ro", "-m", "/dev/sda", "-o", "ro"}, EIO},
      {"not cleanly unmounted, read-write: refused before the server", false, false, false, {}, EROFS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink((dir_.file("server") + "/arguments").c_str());
    make_hfs_plus_image(dir_.file("hfs.img"), c.journaled, c.clean);
    qmtest::LoopDevice loop(dir_.file("hfs.img"));
    ASSERT_TRUE(loop.ok());
    volumes::mounted_volume v;
    volumes::volume_error error;
    EXPECT_FALSE(volumes::mount_volume({loop.device(), c.read_only, ""}, v, error, places_));
    EXPECT_EQ(error.code, c.code) << error.message;
    expect_nothing_left(loop.device());
    if (c.code == EROFS) {
      EXPECT_EQ(server.arguments(), "");
      continue;
    }
    EXPECT_NE(error.message.find("appliance failed to start"), std::string::npos) << error.message;
    EXPECT_EQ(server.left_running(), "");
    EXPECT_EQ(server.appliance_environment(), "LIBGUESTFS_BACKEND=direct LIBGUESTFS_BACKEND_SETTINGS=force_tcg");
    // In the foreground, under its keeper, saying on descriptor 3 when it is ready.
    std::vector<std::string> expected = {"--no-fork", "--fd=3", "--format=raw", "-a", loop.device()};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    expected.insert(expected.end(), {"-o", "fsname=" + loop.device(), "-o", "subtype=hfsplus", "-o", "use_ino",
                                     "--pid-file"});
    std::vector<std::string> got;
    std::istringstream lines(server.arguments());
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    ASSERT_EQ(got.size(), expected.size() + 2);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + expected.size()), expected);
    EXPECT_EQ(got.back(), places_.media_dir + "/Served");
  }
}

// The server's start is bounded: one that does not come up within the limit is ended with its
// machine (which left its process group), a mount it made goes, and one that fails while
// starting fails the mount at once; one that comes up stays.
TEST_F(HfsPlusMount, AServerThatDoesNotComeUpIsEndedWithItsMachineAndLeavesNothing) {
  using Kind = qmtest::FakeGuestmount::Kind;
  FakeKernel kernel{ENODEV, {}};
  places_.kernel = kernel.mounter();
  struct Case {
    const char* name;
    Kind kind;
    std::chrono::milliseconds limit;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"never comes up", Kind::never_comes_up, 1s, ETIMEDOUT, "did not come up within 1 s"},
      {"mounts, then never comes up", Kind::mounts_then_stalls, 1s, ETIMEDOUT, "did not come up within 1 s"},
      {"dies while starting: at once, long before the limit", Kind::dies_while_starting, 60s, EIO,
       "appliance failed to start"},
      {"comes up: it serves until the unmount", Kind::comes_up, 60s, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh device each time: a server that came up made it a volume of its own.
    make_hfs_plus_image(dir_.file("hfs.img"), true);
    qmtest::LoopDevice hfs(dir_.file("hfs.img"));
    ASSERT_TRUE(hfs.ok());
    qmtest::DeviceMountsGuard guard({hfs.device()});
    qmtest::FakeGuestmount server(dir_.file(std::string("server ") + c.name), c.kind);
    places_.guestmount = server.program();
    places_.guestmount_start_limit = c.limit;
    volumes::mounted_volume v;
    volumes::volume_error error;
    const auto start = std::chrono::steady_clock::now();
    const bool mounted = volumes::mount_volume({hfs.device(), false, ""}, v, error, places_);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error.code, c.code) << error.message;
    EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
    if (c.code == ETIMEDOUT) {
      EXPECT_GE(took, c.limit);
      EXPECT_LT(took, c.limit + 15s);  // the limit, then a short grace for the server to go
    } else {
      EXPECT_LT(took, 15s);
    }
    EXPECT_TRUE(qmtest::process_running(server.machine()) == mounted) << server.left_running();
    if (!mounted) {
      EXPECT_EQ(server.left_running(), "");
      expect_nothing_left(hfs.device());
      continue;
    }
    std::vector<volumes::unmounted_volume> unmounted;
    EXPECT_TRUE(volumes::unmount_volume(v.mount_point, unmounted, error, places_)) << error.message;
    EXPECT_EQ(server.left_running(), "");
    expect_nothing_left(hfs.device());
  }
}

// How the server ended decides the unmount: one that fails at its end, or one whose volume's last
// writes do not reach the device (a drive that fails every write from the moment the volume is
// mounted; the server itself ends with status 0), fails it with what went wrong, once the volume
// and everything of the mount have gone.
TEST_F(HfsPlusMount, AnUnmountFailsWhenItsServerFailsOrItsWritesDoNotReachTheDevice) {
  using Kind = qmtest::FakeGuestmount::Kind;
  QM_REQUIRE(qmtest::path_exists("/dev/fuse"), "/dev/fuse");
  FakeKernel kernel{ENODEV, {}};
  places_.kernel = kernel.mounter();
  struct Case {
    const char* name;
    Kind kind;
    bool writes_fail;
    std::string problem;  // empty: the unmount succeeds
  };
  const Case cases[] = {
      {"ends well", Kind::comes_up, false, ""},
      {"ends with status 1", Kind::fails_at_end, false, qmtest::FakeGuestmount::kEndFailure},
      {"ends with 0, but its last writes fail on the device", Kind::comes_up, true,
       "did not all reach it: Input/output error"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_.file("case " + std::to_string(++n));
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    make_hfs_plus_image(dir + "/drive.img", true);
    qmtest::FuseTestMount served(dir + "/served", qmtest::FuseTestMount::ServedFile{.backing = dir + "/drive.img"});
    ASSERT_TRUE(served.ok()) << served.error();
    qmtest::LoopDevice drive(served.file());
    ASSERT_TRUE(drive.ok());
    qmtest::DeviceMountsGuard guard({drive.device()});
    qmtest::FakeGuestmount server(dir + "/server", c.kind);
    places_.guestmount = server.program();

    volumes::mounted_volume v;
    volumes::volume_error error;
    ASSERT_TRUE(volumes::mount_volume({drive.device(), false, ""}, v, error, places_)) << error.message;
    // Kept by the volume until its unmount writes it out.
    qmtest::write_file(v.mount_point + "/note.txt", std::string(256 << 10, 'n'));
    if (c.writes_fail) served.fail_writes();
    std::vector<volumes::unmounted_volume> unmounted;
    EXPECT_EQ(volumes::unmount_volume(v.mount_point, unmounted, error, places_), c.problem.empty()) << error.message;
    if (!c.problem.empty()) {
      EXPECT_EQ(error.code, EIO);
      EXPECT_NE(error.message.find(c.problem), std::string::npos) << error.message;
    }
    EXPECT_EQ(mount_points(unmounted), std::vector<std::string>{v.mount_point});
    EXPECT_EQ(server.left_running(), "");
    expect_nothing_left(drive.device(), true);
  }
}

}  // namespace
