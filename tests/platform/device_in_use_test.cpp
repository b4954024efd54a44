// Which mounts keep a writer off a block device, read from a hand-made device tree and mount
// tables of our own.
#include "platform/sys/device_in_use.h"

#include <sys/sysmacros.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
  const uint64_t unknown = makedev(8, 48);
  const std::string mounts = std::string(kRoot) + "30 21 8:48 / /media/X rw - ext4 /dev/sdd rw\n"
                                                  "32 21 0:51 / /media/Y rw - fuse.hfsplus /dev/sdd rw,user_id=0,group_id=0\n";
  EXPECT_EQ(in_the_way(unknown, mounts), std::vector<std::string>{"/media/X"});
  EXPECT_EQ(sys::overlapping_devices(unknown, sysfs_.path()).size(), 1u);
}

TEST_F(DeviceInUse, TheCheckAnswersBusyOrWhyItCannotTell) {
  qmtest::write_file(tables_.file("mountinfo"), std::string(kRoot) + "30 21 8:17 / /media/One rw - ext4 /dev/sdb1 rw\n");
  const std::string table = tables_.file("mountinfo");
  EXPECT_EQ(sys::check_not_in_use(sdb, sysfs_.path(), table.c_str()), EBUSY);
  EXPECT_EQ(sys::check_not_in_use(sdb1, sysfs_.path(), table.c_str()), EBUSY);
  EXPECT_EQ(sys::check_not_in_use(sdb2, sysfs_.path(), table.c_str()), 0);
  EXPECT_EQ(sys::check_not_in_use(sdb2, sysfs_.path(), tables_.file("missing").c_str()), ENOENT);
}

}  // namespace
