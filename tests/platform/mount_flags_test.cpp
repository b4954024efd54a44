// Flags of mounted file systems: read-only from the options, "do not browse" for every mount of a
// file system but the volume's own, over hand-made mount tables and this process's own.
#include "platform/sys/mount_flags.h"

#include <sys/sysmacros.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/sys/file_stat.h"
#include "tests/support/temp_dir.h"

namespace {

namespace sys = platform::sys;

sys::mount_entry entry(uint64_t id, unsigned minor, const char* root, const char* options = "rw") {
  sys::mount_entry e;
  e.id = id;
  e.device = makedev(8, minor);
  e.root = root;
  e.target = "/mnt/" + std::to_string(id);
  e.options = options;
  return e;
}

TEST(MountFlags, OnlyTheVolumesOwnMountIsBrowsed) {
  struct Case {
    const char* what;
    std::vector<sys::mount_entry> table;
    uint64_t asked;  // the id of the mount whose flags are read
    uint32_t flags;
  } cases[] = {
      {"the only mount", {entry(1, 1, "/")}, 1, 0},
      {"the first of two whole mounts", {entry(1, 1, "/"), entry(2, 1, "/")}, 1, 0},
      {"the second of two whole mounts", {entry(1, 1, "/"), entry(2, 1, "/")}, 2, sys::mount_flag_dont_browse},
      {"a folder of a volume mounted whole later", {entry(1, 1, "/data"), entry(2, 1, "/")}, 1,
       sys::mount_flag_dont_browse},
      {"the whole volume after a folder of it", {entry(1, 1, "/data"), entry(2, 1, "/")}, 2, 0},
      {"a folder whose volume is no longer mounted", {entry(1, 1, "/data")}, 1, 0},
      {"the second folder of such a volume", {entry(1, 1, "/data"), entry(2, 1, "/more")}, 2,
       sys::mount_flag_dont_browse},
      {"another volume's mount is no reason", {entry(1, 2, "/"), entry(2, 1, "/")}, 2, 0},
      {"read-only", {entry(1, 1, "/", "ro,relatime")}, 1, sys::mount_flag_read_only},
      {"a read-only second mount", {entry(1, 1, "/"), entry(2, 1, "/", "ro")}, 2,
       sys::mount_flag_read_only | sys::mount_flag_dont_browse},
  };
  for (const auto& c : cases) {
    const sys::mount_entry* asked = nullptr;
    for (const auto& e : c.table)
      if (e.id == c.asked) asked = &e;
    ASSERT_NE(asked, nullptr) << c.what;
    EXPECT_EQ(sys::mount_flags(*asked, c.table), c.flags) << c.what;
  }
}

TEST(MountFlags, OfAPathFindItsMountThroughTheTable) {
  qmtest::TempDir dir;
  std::error_code ec;
  sys::file_stat st;
  sys::stat_file(dir.path().c_str(), sys::links::follow, st, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(st.mount_id);
  // A table in which the folder's mount is a read-only second mount of its file system.
  const std::string table = dir.file("mountinfo");
  const std::string device = std::to_string(major(st.device)) + ":" + std::to_string(minor(st.device));
  qmtest::write_file(table, "1 0 " + device + " / /elsewhere rw - ext4 /dev/x rw\n" + std::to_string(*st.mount_id) +
                                " 1 " + device + " /sub " + dir.path() + " ro - ext4 /dev/x rw\n");
  uint32_t flags = 0;
  ASSERT_TRUE(sys::mount_flags_of(dir.path().c_str(), flags, ec, table.c_str())) << ec.message();
  EXPECT_EQ(flags, sys::mount_flag_read_only | sys::mount_flag_dont_browse);

  EXPECT_FALSE(sys::mount_flags_of(dir.file("missing").c_str(), flags, ec, table.c_str()));
  EXPECT_EQ(ec.value(), ENOENT);
  // This process's own table: the root of the file system is its own mount.
  ASSERT_TRUE(sys::mount_flags_of("/", flags, ec)) << ec.message();
  EXPECT_EQ(flags & sys::mount_flag_dont_browse, 0u);
}

}  // namespace
