// The device of a mounted file system: by device number through sysfs, or, for a FUSE mount made
// by root only, by the device path in its source text.
#include "platform/sys/mounted_device.h"

#include <sys/sysmacros.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/device_names.h"
#include "tests/support/sysfs_tree.h"
#include "tests/support/temp_dir.h"

namespace {

namespace sys = platform::sys;

// A name comes back for a node one step below /dev/. A deeper path such as /dev/mapper/vg-root,
// the bare directory, the look-alike /devx/ and text without the prefix give an empty name.
TEST(DeviceNames, DeviceNameOfPathTakesOnlyNodesDirectlyInDev) {
  struct Case {
    const char* path;
    const char* name;
  };
  for (const Case& c : {Case{"/dev/sdb1", "sdb1"}, Case{"/dev/loop3p2", "loop3p2"}, Case{"/dev/nvme0n1p2", "nvme0n1p2"},
                        Case{"/dev/mapper/vg-root", ""}, Case{"/dev/", ""}, Case{"/devx/sdb1", ""},
                        Case{"sdb1", ""}, Case{"tmpfs", ""}, Case{"host:/srv", ""}, Case{"", ""}})
    EXPECT_EQ(platform::device_name_of_path(c.path), c.name) << c.path;
}

class MountedDeviceTest : public ::testing::Test {
 protected:
  // Builds a private sysfs tree from the fixture, so that device numbers resolve against it and
  // not against the devices of the machine running the test.
  MountedDeviceTest() {
    std::filesystem::create_directories(dir_.file("sys"));
    qmtest::build_sysfs_tree(qmtest::sysfs_fixture("device_links"), dir_.file("sys"));
  }
  sys::mount_entry entry(uint64_t device, const std::string& type, const std::string& source, const std::string& options) {
    sys::mount_entry e;
    e.device = device;
    e.fs_type = type;
    e.source = source;
    e.options = options;
    e.target = "/mnt/x";
    return e;
  }
  qmtest::TempDir dir_;
};

TEST_F(MountedDeviceTest, FollowsTheRules) {
  struct Case {
    const char* what;
    uint64_t device;
    const char* type;
    const char* source;
    const char* options;
    const char* name;
  };
  // Number and source disagree on purpose. 8:97 is sdg1 in the tree while the source says
  // /dev/sdz9, so sdg1 can have come from the number alone; 8:111 has no node, and its source must
  // not be used instead. With major 0 the source counts for the types "fuse" and "fuse.*" with
  // user_id=0. That option must match whole, since "xuser_id=0" contains it, and "fuseblk2" must
  // not pass by its prefix.
  const Case cases[] = {
      {"block device by number", makedev(8, 97), "ext4", "/dev/sdz9", "rw", "sdg1"},
      {"number without a device", makedev(8, 111), "ext4", "/dev/sdz9", "rw", ""},
      {"anonymous number", makedev(0, 44), "tmpfs", "/dev/sdb1", "rw", ""},
      {"root's FUSE mount", makedev(0, 45), "fuse", "/dev/sdc1", "rw,user_id=0,group_id=0", "sdc1"},
      {"root's FUSE mount with a subtype", makedev(0, 45), "fuse.hfsplus", "/dev/sdc1", "rw,user_id=0,group_id=0", "sdc1"},
      {"a user's FUSE mount", makedev(0, 45), "fuse", "/dev/sdc1", "rw,user_id=1000,group_id=1000", ""},
      {"user id 0 of another option", makedev(0, 45), "fuse", "/dev/sdc1", "rw,xuser_id=0", ""},
      {"root's FUSE mount of no device", makedev(0, 45), "fuse.sshfs", "host:/srv", "rw,user_id=0", ""},
      {"another type that begins with fuse", makedev(0, 45), "fuseblk2", "/dev/sdc1", "rw,user_id=0", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sys::mounted_device_name(entry(c.device, c.type, c.source, c.options), dir_.file("sys")), c.name) << c.what;
}

}  // namespace
