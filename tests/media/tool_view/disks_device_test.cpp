// The tool's view of this machine's disks, live, on a loop device with a GPT of two partitions:
// after each step (partitions added, mounts and unmounts through mount(8) and through the disk
// service, a bind mount, a FUSE mount of an unprivileged user) KV::get_disks and VolumesPlatform_
// agree with lsblk, findmnt, df and stat. One shared device, since each attach costs time.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/disk_manager_lock.h"
#include "media/tool_view/disks_manager.h"
#include "media/registry/media_controller.h"
#include "media/tool_view/volumes.h"
#include "tests/media/live_registry.h"
#include "tests/support/command.h"
#include "tests/support/device_mounts_guard.h"
#include "tests/support/environment.h"
#include "tests/support/loop_device.h"
#include "tests/support/mount.h"
#include "tests/support/temp_dir.h"

namespace {

std::string trimmed(const std::string& text) {
  const size_t end = text.find_last_not_of(" \n");
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// lsblk's byte size and mount points of a device, from its JSON answer: "SIZE MOUNTPOINT|...".
std::string lsblkOf(const std::string& device) {
  return trimmed(qmtest::sh("lsblk -J -b -d -o NAME,SIZE,MOUNTPOINTS '" + device +
                            "' | python3 -c 'import json,sys; d=json.load(sys.stdin)[\"blockdevices\"][0]; "
                            "print(d[\"size\"], \"|\".join(m for m in d[\"mountpoints\"] if m))'")
                     .out);
}

// A record of get_disks as lsblk would say it: "SIZE MOUNTPOINT".
std::string asLsblk(const KV::Disk& disk) { return trimmed(std::to_string(disk.size) + " " + disk.mountPoint); }

const KV::Disk* findDisk(const std::vector<KV::Disk>& disks, const std::string& path) {
  for (const KV::Disk& disk : disks) {
    if (disk.devicePath == path) return &disk;
    for (const KV::Disk& child : disk.children)
      if (child.devicePath == path) return &child;
  }
  return nullptr;
}

const KV::Volume* findVolume(const std::vector<KV::Volume>& volumes, const std::string& mountPoint) {
  for (const KV::Volume& volume : volumes)
    if (volume.mountPoint == mountPoint) return &volume;
  return nullptr;
}

// A FUSE mount made by the unprivileged account on `target` (a folder it owns), its source text
// `source`. The server's end of the connection is closed at once: the mount stays in the table,
// and anything that looks into it is answered at once that it is not connected.
bool fuseMountAsNobody(const std::string& source, const std::string& target) {
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return false;
  const pid_t child = fork();
  if (child == 0) {
    dup2(sockets[1], 3);
    if (setgid(qmtest::nobody_gid()) != 0 || setuid(qmtest::nobody_uid()) != 0) _exit(120);
    setenv("_FUSE_COMMFD", "3", 1);
    execlp("fusermount3", "fusermount3", "-o", ("fsname=" + source + ",subtype=test").c_str(), "--", target.c_str(),
           static_cast<char*>(nullptr));
    _exit(121);
  }
  close(sockets[1]);
  char byte;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const bool received = recvmsg(sockets[0], &message, MSG_CMSG_CLOEXEC) > 0 && CMSG_FIRSTHDR(&message);
  if (received) close(*reinterpret_cast<int*>(CMSG_DATA(CMSG_FIRSTHDR(&message))));
  close(sockets[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return received && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The registry of this machine, on the real clock, with the disk manager over it: the devices'
// events come in real time.
class DisksDeviceTest : public LiveRegistryTest {
 protected:
  void TearDown() override {
    KVDisksManagerOSX::resetForTesting();
    LiveRegistryTest::TearDown();
  }
};

TEST_F(DisksDeviceTest, TheSnapshotAndTheVolumeListAgreeWithTheSystemsToolsStepByStep) {
  QM_REQUIRE_ROOT();
  for (const char* program : {"sfdisk", "partx", "mkfs.ext4", "lsblk", "findmnt", "df", "stat", "python3", "fusermount3"})
    QM_REQUIRE_PROGRAM(program);
  qmtest::TempDir tmp;
  const std::string image = tmp.file("disk.img");
  qmtest::make_gpt_image(image, 64 << 20, {24, 24});
  qmtest::LoopDevice loop(image, 0, true);
  ASSERT_TRUE(loop.ok());
  const std::string disk = loop.device(), name = loop.name(), p1 = loop.partition(1), p2 = loop.partition(2);
  qmtest::DeviceMountsGuard leftovers({p1, p2});
  ASSERT_EQ(qmtest::run({"mkfs.ext4", "-q", "-L", "FIRST", p1}).status, 0);

  // Attached, with its partitions: sizes as lsblk says, nothing mounted.
  std::vector<KV::Disk> disks = KV::get_disks();
  for (const std::string& path : {loop.device(), p1, p2}) {
    const KV::Disk* record = findDisk(disks, path);
    ASSERT_TRUE(record) << path;
    EXPECT_EQ(asLsblk(*record), lsblkOf(path)) << path;
    EXPECT_FALSE(record->mounted) << path;
  }
  ASSERT_EQ(findDisk(disks, loop.device())->children.size(), 2u);

  // Mounted by mount(8) on a folder with a space in its name: the very next list shows it.
  const std::string folder = tmp.file("mount point");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  {
    qmtest::Mount mount(p1, folder, "ext4");
    ASSERT_TRUE(mount.ok());
    disks = KV::get_disks();
    ASSERT_TRUE(findDisk(disks, p1));
    EXPECT_EQ(asLsblk(*findDisk(disks, p1)), lsblkOf(p1));
    EXPECT_EQ(findDisk(disks, p1)->mountPoint, qmtest::check_output_trimmed({"findmnt", "-n", "-o", "TARGET", p1}));

    // The volume list: its place, devices and figures as df and stat tell them.
    const std::string bound = tmp.file("bound");
    ASSERT_EQ(mkdir(bound.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((folder + "/inner").c_str(), 0755), 0);
    qmtest::Mount bind(folder + "/inner", bound, "", "bind");
    ASSERT_TRUE(bind.ok());
    const std::vector<KV::Volume> volumes = VolumesPlatform_();
    const KV::Volume* volume = findVolume(volumes, folder);
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->rawDevicePath, p1);
    EXPECT_EQ(volume->wholeDiskRawPath, loop.device());
    EXPECT_EQ(volume->displayName, "FIRST");
    EXPECT_FALSE(volume->readOnly);
    const std::string df = qmtest::check_output_trimmed({"df", "-B1", "--output=size,used", folder});
    const std::string figures = df.substr(df.find('\n') + 1);
    EXPECT_EQ(std::to_string(volume->totalBytes) + " " + std::to_string(volume->usedBytes),
              trimmed(qmtest::sh("echo " + figures + " | tr -s ' '").out));
    // A bind mount of a folder inside shows part of a listed volume: not listed again.
    EXPECT_FALSE(findVolume(volumes, bound));
    for (const std::string& path : {folder + "/inner", bound, folder + "/lost+found", std::string("/")})
      EXPECT_EQ(KV::mount_point_for_path(path), qmtest::check_output_trimmed({"stat", "-c", "%m", path})) << path;
    EXPECT_EQ(KV::mount_point_for_path(folder + "/missing"), "");
  }
  disks = KV::get_disks();
  EXPECT_FALSE(findDisk(disks, p1)->mounted);
  EXPECT_EQ(lsblkOf(p1), asLsblk(*findDisk(disks, p1)));

  // Through the disk service: a mount in the media folder, then the unmount of the partition.
  std::shared_ptr<KVMediaController> controller = KVMediaController::mediaController();
  ASSERT_TRUE(controller);
  std::shared_ptr<KVMedia> first = controller->mediaWithBSDName(name + "p1");
  ASSERT_TRUE(first);
  ASSERT_EQ(controller->mount(first, std::nullopt, 0), 0);
  ASSERT_TRUE(runUntil([&] { return first->isMounted(); }));
  disks = KV::get_disks();
  const std::string where = qmtest::check_output_trimmed({"findmnt", "-n", "-o", "TARGET", p1});
  EXPECT_EQ(findDisk(disks, p1)->mountPoint, where);
  EXPECT_EQ(asLsblk(*findDisk(disks, p1)), lsblkOf(p1));
  {
    std::lock_guard guard(KV::disk_manager_lock);
    EXPECT_TRUE(KVDisksManagerOSX::shared()->unmount(findDisk(disks, p1)));
  }
  ASSERT_TRUE(runUntil([&] { return !first->isMounted(); }));
  EXPECT_EQ(qmtest::run({"findmnt", "-n", p1}).status, 1);
  EXPECT_FALSE(findDisk(KV::get_disks(), p1)->mounted);

  // A FUSE mount of an unprivileged user whose source text names the partition: it is the user's
  // own file system, not the partition.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);  // for the user to reach its mount point
  const std::string fuse = tmp.file("fuse");
  ASSERT_EQ(mkdir(fuse.c_str(), 0755), 0);
  ASSERT_EQ(chown(fuse.c_str(), qmtest::nobody_uid(), qmtest::nobody_gid()), 0);
  ASSERT_TRUE(fuseMountAsNobody(p1, fuse));
  EXPECT_EQ(qmtest::check_output_trimmed({"findmnt", "-n", "-o", "SOURCE", fuse}), p1);
  disks = KV::get_disks();
  EXPECT_FALSE(findDisk(disks, p1)->mounted);
  EXPECT_EQ(findDisk(disks, p1)->mountPoint, "");
  EXPECT_FALSE(findVolume(VolumesPlatform_(), fuse));
  EXPECT_EQ(qmtest::run({"umount", fuse}).status, 0);

  // Detached: the disk goes, and with it the partitions that partx added by hand (their nodes
  // stay until the number is let go).
  qmtest::DetachedLoopNumber detached(loop);
  ASSERT_EQ(qmtest::run({"losetup", "-d", disk}).status, 0);
  EXPECT_TRUE(runUntil([&] {
    disks = KV::get_disks();
    return !findDisk(disks, disk) && !findDisk(disks, p1) && !findDisk(disks, p2);
  }));
  EXPECT_FALSE(controller->mediaWithBSDName(name + "p1"));
}

}  // namespace
