// The disk that holds the running system, on hand-made device trees: the media of its mounts and
// swap areas, their disks, and what a logical device is built on.
#include "platform/iokit/system_disk.h"

#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include "tests/support/sysfs_tree.h"
#include "tests/support/temp_dir.h"

namespace {

namespace iokit = platform::iokit;
using Names = std::vector<std::string>;

// A SATA disk with two partitions, the second holding an LVM volume (dm-0) in an encrypted one
// (dm-1), and a mirror (md0) of two partitions of two NVMe disks; device links for each number.
const char* kTree = R"([class/block]
sda -> devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda
sda1 -> devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda1
sda2 -> devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda2
dm-0 -> devices/virtual/block/dm-0
dm-1 -> devices/virtual/block/dm-1
nvme0n1 -> devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1
nvme0n1p1 -> devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1/nvme0n1p1
nvme1n1 -> devices/pci0000:00/0000:00:1e.0/nvme/nvme1/nvme1n1
nvme1n1p1 -> devices/pci0000:00/0000:00:1e.0/nvme/nvme1/nvme1n1/nvme1n1p1
md0 -> devices/virtual/block/md0

[dev/block]
8:0 -> devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda
8:1 -> devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda1
8:2 -> devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda2
253:0 -> devices/virtual/block/dm-0
253:1 -> devices/virtual/block/dm-1
9:0 -> devices/virtual/block/md0

[devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda]
dev = 8:0
size = 1000000
[devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda1]
dev = 8:1
partition = 1
size = 1000
[devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda2]
dev = 8:2
partition = 2
size = 990000
holders/dm-1 -> devices/virtual/block/dm-1
[devices/virtual/block/dm-1]
dev = 253:1
size = 989000
slaves/sda2 -> devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda2
[devices/virtual/block/dm-0]
dev = 253:0
size = 980000
slaves/dm-1 -> devices/virtual/block/dm-1
[devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1]
size = 2000000
[devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1/nvme0n1p1]
partition = 1
size = 1999000
[devices/pci0000:00/0000:00:1e.0/nvme/nvme1/nvme1n1]
size = 2000000
[devices/pci0000:00/0000:00:1e.0/nvme/nvme1/nvme1n1/nvme1n1p1]
partition = 1
size = 1999000
[devices/virtual/block/md0]
dev = 9:0
size = 1998000
slaves/nvme0n1p1 -> devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1/nvme0n1p1
slaves/nvme1n1p1 -> devices/pci0000:00/0000:00:1e.0/nvme/nvme1/nvme1n1/nvme1n1p1
slaves/md0 -> devices/virtual/block/md0
)";

class SystemDiskTest : public ::testing::Test {
 protected:
  SystemDiskTest() {
    qmtest::write_file(dir_.file("tree"), kTree);
    qmtest::build_sysfs_tree(dir_.file("tree"), root_.path());
  }
  iokit::SysfsReader sysfs() const { return iokit::SysfsReader(root_.path()); }

  qmtest::TempDir dir_, root_;
};

TEST_F(SystemDiskTest, TheRootDeviceComesWithEverythingItIsBuiltOn) {
  const struct {
    const char* what;
    uint64_t root_device;
    Names names;
  } cases[] = {
      {"a partition", makedev(8, 1), {"sda1", "sda"}},
      {"a whole disk", makedev(8, 0), {"sda"}},
      {"LVM in an encrypted partition", makedev(253, 0), {"dm-0", "dm-1", "sda2", "sda"}},
      {"a mirror of two disks' partitions (and a loop in its slaves)", makedev(9, 0),
       {"md0", "nvme0n1p1", "nvme1n1p1", "nvme0n1", "nvme1n1"}},
      {"a number without a block device", makedev(0, 33), {}},
      {"a number the tree lacks", makedev(8, 48), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iokit::system_disk_names(sysfs(), {{"/", c.root_device}}), c.names) << c.what;
  }
}

// The system's own mounts and swap areas, from a mount table: each on its block device, "/" first.
TEST_F(SystemDiskTest, TheSystemsMountsAndSwapAreasAreItsVolumes) {
  qmtest::write_file(dir_.file("mountinfo"),
                     "20 1 253:0 / / rw - ext4 /dev/mapper/vg-root rw\n"
                     "21 20 8:1 / /boot/efi rw - vfat /dev/sda1 rw\n"
                     "22 20 0:40 /@home /home rw - btrfs /dev/nvme0n1p1 rw\n"
                     "23 20 0:41 / /var rw - fuse.sshfs /dev/sda2 rw,user_id=1000,group_id=1000\n"
                     "24 20 0:42 / /usr rw - tmpfs tmpfs rw\n"
                     "25 20 8:2 / /mnt/data rw - ext4 /dev/sda2 rw\n"
                     "26 20 8:2 / /boot/efi/sub rw - ext4 /dev/sda2 rw\n");
  std::error_code ec;
  const std::vector<platform::sys::mount_entry> table =
      platform::sys::read_mount_table(ec, dir_.file("mountinfo").c_str());
  ASSERT_FALSE(ec) << ec.message();
  auto devices = [](const std::string& path) -> std::optional<uint64_t> {
    if (path == "/dev/nvme0n1p1") return makedev(259, 1);
    return std::nullopt;
  };
  const std::vector<iokit::SystemVolume> volumes =
      iokit::system_volumes(table, devices, {{"/dev/sda2", makedev(8, 2)}});
  std::vector<std::string> places;
  for (const iokit::SystemVolume& v : volumes) places.push_back(v.place);
  // A user's FUSE mount, a tmpfs and the mounts elsewhere are not the system's.
  EXPECT_EQ(places, (Names{"/", "/boot/efi", "/home", "/dev/sda2"}));
  ASSERT_EQ(volumes.size(), 4u);
  EXPECT_EQ(volumes[0].device, makedev(253, 0));
  EXPECT_EQ(volumes[2].device, makedev(259, 1));
  EXPECT_EQ(iokit::system_disk_names(sysfs(), volumes),
            (Names{"dm-0", "dm-1", "sda2", "sda", "sda1"}));
}

// A medium lies on the system disk when it or anything it is built on is one of the system's
// media: another partition of the system's disk does, a disk apart does not.
TEST_F(SystemDiskTest, AMediumOnTheSystemDiskIsFoundWithTheVolumeItHolds) {
  const std::vector<iokit::SystemVolume> volumes = {{"/", makedev(253, 0)}, {"/home", makedev(9, 0)}};
  const struct {
    const char* name;
    const char* place;  // null: not on the system disk
  } cases[] = {
      {"sda1", "/"},      // beside the partition that the root volume is built on
      {"sda", "/"},
      {"dm-1", "/"},
      {"nvme1n1", "/home"},  // a disk of the mirror
      {"nvme0n1p1", "/home"},
      {"md0", "/home"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<iokit::SystemVolume> found = iokit::system_volume_under(sysfs(), c.name, volumes);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->place, c.place);
  }
  EXPECT_FALSE(iokit::system_volume_under(sysfs(), "nvme0n1p1", {{"/", makedev(253, 0)}}).has_value());
}

TEST(FileSystemDeviceTest, AnAnonymousNumberLeadsToTheDeviceTheMountNames) {
  auto devices = [](const std::string& path) -> std::optional<uint64_t> {
    if (path == "/dev/nvme0n1p3") return makedev(259, 3);
    return std::nullopt;
  };
  auto mount_of = [](const std::string& source) {
    platform::sys::mount_entry m;
    m.target = "/";
    m.source = source;
    return m;
  };
  EXPECT_EQ(iokit::file_system_device(makedev(254, 1), mount_of("/dev/whatever"), devices), makedev(254, 1));
  EXPECT_EQ(iokit::file_system_device(makedev(0, 33), mount_of("/dev/nvme0n1p3"), devices), makedev(259, 3));
  EXPECT_EQ(iokit::file_system_device(makedev(0, 33), mount_of("/dev/missing"), devices), std::nullopt);
  EXPECT_EQ(iokit::file_system_device(makedev(0, 44), mount_of("overlay"), devices), std::nullopt);
}

}  // namespace
