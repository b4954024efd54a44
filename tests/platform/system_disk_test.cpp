// The disk that holds the running system, on hand-made device trees: the medium of "/", its disk,
// and what a logical device is built on.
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
size = 1000000
[devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda1]
partition = 1
size = 1000
[devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda2]
partition = 2
size = 990000
holders/dm-1 -> devices/virtual/block/dm-1
[devices/virtual/block/dm-1]
size = 989000
slaves/sda2 -> devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda2
[devices/virtual/block/dm-0]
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
  for (const auto& c : cases) EXPECT_EQ(iokit::system_disk_names(sysfs(), c.root_device), c.names) << c.what;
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
