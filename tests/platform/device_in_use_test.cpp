// What keeps a writer off a block device (mounts, the system disk, loop devices, holders), read
// from a hand-made device tree and tables of our own.
#include "platform/sys/device_in_use.h"

#include <sys/sysmacros.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_block_layer.h"
#include "tests/support/sysfs_tree.h"
#include "tests/support/temp_dir.h"

namespace {

namespace sys = platform::sys;

const uint64_t sdb = makedev(8, 16), sdb1 = makedev(8, 17), sdb2 = makedev(8, 18), sdc = makedev(8, 32);

class DeviceInUse : public ::testing::Test {
 protected:
  void SetUp() override { qmtest::build_sysfs_tree(qmtest::sysfs_fixture("disks_in_use"), sysfs_.path()); }

  // The targets of the mounts of `mountinfo` that keep a writer off `device`.
  std::vector<std::string> in_the_way(uint64_t device, const std::string& mountinfo) {
    qmtest::write_file(tables_.file("mountinfo"), mountinfo);
    std::error_code ec;
    const std::vector<sys::mount_entry> table = sys::read_mount_table(ec, tables_.file("mountinfo").c_str());
    EXPECT_FALSE(ec) << ec.message();
    std::vector<std::string> targets;
    for (const sys::mount_entry& e : sys::mounts_in_the_way(device, table, sysfs_.path())) targets.push_back(e.target);
    return targets;
  }

  // The tree's sysfs, the test's tables, and the device nodes that the tree's backing files and
  // swap areas name.
  sys::device_use_sources sources() const {
    sys::device_use_sources s;
    s.sysfs_root = sysfs_.path();
    s.mountinfo = tables_.file("mountinfo");
    s.swaps = tables_.file("swaps");
    s.device_number = [](const std::string& path) -> std::optional<uint64_t> {
      if (path == "/dev/disk/by-id/usb-Corvid-0:0") return makedev(8, 48);
      if (path == "/dev/sdf1") return makedev(8, 81);
      if (path == "/dev/sdf2") return makedev(8, 82);
      return std::nullopt;
    };
    return s;
  }

  qmtest::TempDir sysfs_;
  qmtest::TempDir tables_;
};

const char kRoot[] = "21 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n";

TEST_F(DeviceInUse, TheDeviceItsWholeDiskAndItsPartitionsCountButNotItsSiblings) {
  struct Case {
    const char* what;
    uint64_t device;
    std::string mounts;  // mountinfo lines after the root's
    std::vector<std::string> expected;
  } cases[] = {
      {"a partition that is mounted", sdb1, "30 21 8:17 / /media/One rw - ext4 /dev/sdb1 rw\n", {"/media/One"}},
      {"a whole disk one of whose partitions is mounted", sdb, "30 21 8:18 / /media/Two rw - ext4 /dev/sdb2 rw\n",
       {"/media/Two"}},
      {"a partition whose whole disk is mounted as one volume", sdb2, "30 21 8:16 / /media/Disk rw - ext4 /dev/sdb rw\n",
       {"/media/Disk"}},
      {"another partition of the same disk is no overlap", sdb2, "30 21 8:17 / /media/One rw - ext4 /dev/sdb1 rw\n", {}},
      {"another disk is no overlap", sdc, "30 21 8:17 / /media/One rw - ext4 /dev/sdb1 rw\n", {}},
      // The number decides, not the text the mounter gave.
      {"a mount under another name of the partition", sdb, "30 21 8:17 / /media/One rw - ext4 /dev/disk/by-label/One rw\n",
       {"/media/One"}},
      {"a bind mount of a folder in the partition, and the mount itself", sdb,
       "30 21 8:17 / /media/One rw - ext4 /dev/sdb1 rw\n31 21 8:17 /sub /srv/bound rw - ext4 /dev/sdb1 rw\n",
       {"/media/One", "/srv/bound"}},
      // A FUSE server's machine opens the device plainly; only the table's source text shows it,
      // and it is believed only when root mounted it.
      {"a partition served through a FUSE server that root started", sdb,
       "32 21 0:51 / /media/Served rw - fuse.hfsplus /dev/sdb2 rw,user_id=0,group_id=0\n", {"/media/Served"}},
      {"the same source text in a user's FUSE mount", sdb,
       "33 21 0:52 / /home/u/fake rw - fuse.hfsplus /dev/sdb2 rw,user_id=1000,group_id=1000\n", {}},
      {"a tmpfs that names the device", sdb1, "34 21 0:53 / /tmp/x rw - tmpfs /dev/sdb1 rw\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(in_the_way(c.device, kRoot + c.mounts), c.expected);
  }
}

TEST_F(DeviceInUse, ADeviceTheDeviceTreeDoesNotKnowCountsOnlyByItsNumber) {
  const uint64_t unknown = makedev(8, 112);
  const std::string mounts = kRoot + std::string("30 21 8:112 / /media/X rw - ext4 /dev/sdh rw\n"
                                                  "32 21 0:51 / /media/Y rw - fuse.hfsplus /dev/sdh rw,user_id=0,group_id=0\n");
  EXPECT_EQ(in_the_way(unknown, mounts), std::vector<std::string>{"/media/X"});
  EXPECT_EQ(sys::overlapping_devices(unknown, sysfs_.path()).size(), 1u);
}

// Everything that keeps a writer off a device, with what the writer unmounts itself first.
TEST_F(DeviceInUse, TheSystemDiskLoopDevicesHoldersAndMountsKeepAWriterOff) {
  using first = sys::unmounted_first;
  const uint64_t sdd = makedev(8, 48), sdd1 = makedev(8, 49), sde = makedev(8, 64), sde1 = makedev(8, 65),
                 sde2 = makedev(8, 66), sdf = makedev(8, 80), sdf2 = makedev(8, 82);
  const std::string one = "30 21 8:17 / /media/One rw - ext4 /dev/sdb1 rw\n";
  const std::string home = "40 21 8:81 / /home rw - ext4 /dev/sdf1 rw\n";
  const std::string swaps_header = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n";
  struct Case {
    const char* what;
    uint64_t device;
    first unmounted;
    std::string mounts;  // mountinfo lines after the root's
    std::string swaps;   // lines of /proc/swaps after its header
    int error;
    std::string why;     // a part of the reason
  } cases[] = {
      {"a free partition", sdb2, first::nothing, one, "", 0, ""},
      {"a mounted partition", sdb1, first::nothing, one, "", EBUSY, "/dev/sdb1 is mounted on /media/One"},
      {"its own volume, which the writer unmounts first", sdb1, first::own_volumes, one, "", 0, ""},
      {"a disk whose partition is mounted, though its own volumes go first", sdb, first::own_volumes, one, "", EBUSY,
       "/media/One"},
      {"a disk whose every volume goes first", sdb, first::every_volume, one, "", 0, ""},
      // loop0's backing file is a link to sdd's node: the number decides.
      {"a partition of a disk that a loop device reads", sdd1, first::nothing, "", "", EBUSY,
       "the loop device /dev/loop0 reads /dev/sdd1"},
      {"the disk that a loop device reads, with nothing mounted", sdd, first::every_volume, "", "", EBUSY,
       "/dev/loop0"},
      {"a disk beside a loop device whose backing file is a file", sdc, first::nothing, "", "", 0, ""},
      {"a partition that device mapper is built on", sde1, first::every_volume, "", "", EBUSY,
       "/dev/dm-0 is built on /dev/sde1"},
      {"the disk of that partition", sde, first::every_volume, "", "", EBUSY, "/dev/dm-0"},
      {"the partition beside it", sde2, first::nothing, "", "", 0, ""},
      {"an idle partition of the disk that holds /home", sdf2, first::every_volume, home, "", EBUSY,
       "/dev/sdf2 lies on the disk of the running system, which holds /home"},
      {"the disk that holds /home", sdf, first::every_volume, home, "", EBUSY, "holds /home"},
      {"the disk of an active swap area", sdf, first::every_volume, "", "/dev/sdf2 partition 1024 0 -2\n", EBUSY,
       "holds /dev/sdf2"},
      {"a swap file that is not there names no disk", sdf, first::nothing, "",
       "/nowhere/swapfile file 1024 0 -2\n", 0, ""},
      {"/home served by a user's FUSE server that names the disk", sdf2, first::nothing,
       "41 21 0:60 / /home rw - fuse.sshfs /dev/sdf1 rw,user_id=1000,group_id=1000\n", "", 0, ""},
      {"/home on another disk", sdb2, first::nothing, home, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qmtest::write_file(tables_.file("mountinfo"), kRoot + c.mounts);
    qmtest::write_file(tables_.file("swaps"), swaps_header + c.swaps);
    const sys::device_use use = sys::device_in_use(c.device, c.unmounted, sources());
    EXPECT_EQ(use.error, c.error) << use.why;
    if (c.error == 0) {
      EXPECT_EQ(use.why, "");
      // What a writer checks its kept files against: the device first, as the look read it.
      ASSERT_FALSE(use.overlapping.empty());
      EXPECT_EQ(use.overlapping.front().number, c.device);
    }
    EXPECT_NE(use.why.find(c.why), std::string::npos) << use.why;
  }
}

TEST_F(DeviceInUse, AMountTableThatCannotBeReadTellsNothing) {
  sys::device_use_sources missing = sources();
  missing.mountinfo = tables_.file("missing");
  EXPECT_EQ(sys::device_in_use(sdb2, sys::unmounted_first::nothing, missing).error, ENOENT);
  // A kernel without swap has no list of swap areas: none is active.
  qmtest::write_file(tables_.file("mountinfo"), kRoot);
  sys::device_use_sources no_swap = sources();
  no_swap.swaps = tables_.file("missing");
  EXPECT_EQ(sys::device_in_use(sdb2, sys::unmounted_first::nothing, no_swap).error, 0);
}

// A look at the device tree that fails is no answer that nothing is in the way: a device kept off
// by a partition or a loop device that then cannot be read is refused with the error, not freed.
TEST_F(DeviceInUse, ADeviceTreeThatCannotBeReadKeepsAWriterOff) {
  using first = sys::unmounted_first;
  const uint64_t sdd = makedev(8, 48);
  struct Case {
    const char* what;
    const char* device_name;
    const char* attribute;
    uint64_t device;
    first unmounted;
    std::string mounts;
  } cases[] = {
      {"a disk whose mounted partition's number cannot be read", "sdb1", "dev", sdb, first::own_volumes,
       "30 21 8:17 / /media/One rw - ext4 /dev/sdb1 rw\n"},
      {"a disk whose partition's size cannot be read", "sdb1", "size", sdb, first::own_volumes,
       "30 21 8:17 / /media/One rw - ext4 /dev/sdb1 rw\n"},
      {"a disk that a loop device whose backing file cannot be read may read", "loop0", "loop/backing_file", sdd,
       first::every_volume, ""},
  };
  qmtest::FakeBlockLayer machine(sysfs_.path());
  qmtest::write_file(tables_.file("swaps"), "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qmtest::write_file(tables_.file("mountinfo"), kRoot + c.mounts);
    ASSERT_EQ(sys::device_in_use(c.device, c.unmounted, sources()).error, EBUSY) << "while it can be read";
    machine.make_unreadable(c.device_name, c.attribute);
    const sys::device_use use = sys::device_in_use(c.device, c.unmounted, sources());
    EXPECT_EQ(use.error, EISDIR) << use.why;
    EXPECT_NE(use.why.find("cannot read the kernel's device tree"), std::string::npos) << use.why;
    machine.make_readable(c.device_name, c.attribute);
  }
}

}  // namespace
