// Every reader that turns a device number into a device, and every reader of a disk's partitions,
// over one tree with a hidden partition, a number that went to another device and links that name
// no kernel name: they all name the same devices.
#include "platform/iokit/block_device_name.h"

#include <sys/sysmacros.h>

#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform/device_names.h"
#include "platform/iokit/block_device_state.h"
#include "platform/iokit/system_disk.h"
#include "platform/sys/device_in_use.h"
#include "platform/sys/mounted_device.h"
#include "tests/support/sysfs_tree.h"
#include "tests/support/temp_dir.h"

namespace {

namespace io = platform::iokit;
namespace sys = platform::sys;
using Names = std::vector<std::string>;

Names named(const std::string& name) { return name.empty() ? Names{} : Names{name}; }

TEST(BlockDeviceName, EveryReaderNamesTheDeviceOfANumberAlike) {
  qmtest::TempDir root;
  qmtest::build_sysfs_tree(qmtest::sysfs_fixture("device_links"), root.path());
  const io::SysfsReader sysfs(root.path());
  const Names class_names = sysfs.list("class/block");
  ASSERT_FALSE(class_names.empty());
  std::error_code ec;  // any reader's: none of the tree's reads may fail

  // Each caller's names for the device with a number. Every case is a partition's number, so that
  // a disk's list of partitions answers too.
  const struct {
    const char* caller;
    std::function<Names(uint64_t device)> names;
  } callers[] = {
      {"the device of a mount",
       [&](uint64_t device) {
         sys::mount_entry mount;
         mount.device = device;
         mount.fs_type = "ext4";
         mount.source = "/dev/sdz9";
         return named(sys::mounted_device_name(mount, root.path()));
       }},
      {"a device node's name", [&](uint64_t device) { return named(io::block_device_name(sysfs, device, ec).value_or("")); }},
      {"the system disk",
       [&](uint64_t device) {
         const Names disk = io::system_disk_names(sysfs, {{"/", device}});
         return disk.empty() ? Names{} : Names{disk.front()};  // the medium itself, then its disk
       }},
      {"a writer's look at its device",
       [&](uint64_t device) {
         return named(platform::device_name_of_path(sys::overlapping_devices(device, sysfs, ec).front().path));
       }},
      {"the device of each name of the block class",
       [&](uint64_t device) {
         Names names;
         for (const std::string& name : class_names) {
           const auto state = io::read_block_device(sysfs, name, ec);
           if (state && state->device == device) names.push_back(name);
         }
         return names;
       }},
      {"the partitions of each name of the block class",
       [&](uint64_t device) {
         Names names;
         for (const std::string& disk : class_names) {
           for (const io::BlockDeviceState& partition : io::read_partitions(sysfs, disk, ec))
             if (partition.device == device) names.push_back(partition.name);
         }
         return names;
       }},
  };
  const struct {
    const char* what;
    uint64_t device;
    Names names;
  } cases[] = {
      {"a partition", makedev(8, 97), {"sdg1"}},
      {"a hidden partition", makedev(8, 98), {}},
      {"the old number of a partition that came back under another", makedev(8, 99), {}},
      {"that partition's number now", makedev(8, 100), {"sdg3"}},
      {"a number whose link names no kernel name", makedev(8, 101), {}},
      {"a partition that a block class link naming no kernel name leads to as well", makedev(8, 102), {"sdg4"}},
  };
  for (const auto& caller : callers) {
    for (const auto& c : cases) EXPECT_EQ(caller.names(c.device), c.names) << caller.caller << ": " << c.what;
  }
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
