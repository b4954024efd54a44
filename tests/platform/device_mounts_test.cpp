// Which mounts belong to a device, and which are HFS+, read from mount tables of our own.
#include "platform/sys/device_mounts.h"
#include "platform/sys/extended_attributes.h"

#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

namespace sys = platform::sys;

std::vector<sys::mount_entry> table_of(const std::string& mountinfo) {
  qmtest::TempDir dir;
  qmtest::write_file(dir.file("mountinfo"), mountinfo);
  std::error_code ec;
  std::vector<sys::mount_entry> table = sys::read_mount_table(ec, dir.file("mountinfo").c_str());
  EXPECT_FALSE(ec) << ec.message();
  return table;
}

std::vector<std::string> targets(const std::vector<sys::mount_entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.target);
  return out;
}

const char kTable[] =
    "21 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
    // sdc1 on two places: a mount and a bind mount of a folder in it.
    "30 21 8:33 / /media/Data rw,nosuid,nodev - ext4 /dev/sdc1 rw\n"
    "31 21 8:33 /sub /srv/bound rw - ext4 /dev/sdc1 rw\n"
    // sdc2 served by a FUSE server that root started, and the same source text claimed by a user.
    "32 21 0:51 / /media/Ondavia rw,nosuid,nodev - fuse.hfsplus /dev/sdc2 rw,user_id=0,group_id=0\n"
    "33 21 0:52 / /home/u/fake rw,nosuid,nodev - fuse.hfsplus /dev/sdc2 rw,user_id=1000,group_id=1000\n"
    // A tmpfs whose source text names the device means nothing.
    "34 21 0:53 / /tmp/x rw - tmpfs /dev/sdc2 rw\n"
    // sdc3 through the kernel's driver.
    "35 21 8:35 / /media/Kernel\\040HFS rw - hfsplus /dev/sdc3 rw\n";

TEST(DeviceMounts, BlockMountsByNumberFuseMountsByRootsSourceText) {
  const std::vector<sys::mount_entry> table = table_of(kTable);
  struct Case {
    const char* device;
    uint64_t number;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"/dev/sdc1", makedev(8, 33), {"/media/Data", "/srv/bound"}},
      // The number decides for a block mount, whatever path the caller calls the device by.
      {"/dev/disk/by-label/Data", makedev(8, 33), {"/media/Data", "/srv/bound"}},
      {"/dev/sdc2", makedev(8, 34), {"/media/Ondavia"}},
      {"/dev/sdc3", makedev(8, 35), {"/media/Kernel HFS"}},
      {"/dev/sdc4", makedev(8, 36), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(targets(sys::mounts_of_device(c.device, c.number, table)), c.expected);
  }
}

TEST(DeviceMounts, KindsOfMount) {
  const std::vector<sys::mount_entry> table = table_of(
      kTable +
      std::string("40 21 0:60 / /m/plain-fuse rw - fuse /dev/sdd1 rw,user_id=0,group_id=0,subtype=hfsplus\n"
                  "41 21 0:61 / /m/blk rw - fuseblk.hfsplus /dev/sdd2 rw,user_id=0,group_id=0\n"
                  "42 21 0:62 / /m/other-fuse rw - fuse.sshfs host:/ rw,user_id=0,group_id=0\n"
                  "43 21 0:63 / /m/hfsplusfake rw - fuse.hfsplusfake x rw,user_id=0,group_id=0\n"));
  // A FUSE server's own word that it serves HFS+ counts only when root started it: only then
  // do the platform's attributes go to the volume's own namespace.
  struct Case {
    const char* target;
    bool fuse;
    bool hfs_plus;
    bool by_root;
    const char* attribute_namespace;
  };
  const Case cases[] = {
      {"/media/Data", false, false, false, "user."},   {"/media/Ondavia", true, true, true, "osx."},
      {"/home/u/fake", true, true, false, "user."},    {"/media/Kernel HFS", false, true, false, "osx."},
      {"/m/plain-fuse", true, true, true, "osx."},     {"/m/blk", true, true, true, "osx."},
      {"/m/other-fuse", true, false, true, "user."},   {"/m/hfsplusfake", true, false, true, "user."},
      {"/tmp/x", false, false, false, "user."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const sys::mount_entry* entry = nullptr;
    for (const auto& e : table) {
      if (e.target == c.target) entry = &e;
    }
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(sys::is_fuse_mount(*entry), c.fuse);
    EXPECT_EQ(sys::is_hfs_plus_mount(*entry), c.hfs_plus);
    EXPECT_EQ(sys::fuse_mounted_by_root(*entry), c.by_root);
    EXPECT_EQ(sys::is_trusted_hfs_plus_mount(*entry), std::string(c.attribute_namespace) == "osx.");
    EXPECT_EQ(sys::platform_attribute_namespace_of_mount(*entry), c.attribute_namespace);
  }
}

}  // namespace
