// The statfs-style record of a mount: the kind from the mount table, the figures from the file
// system itself.
#include "platform/sys/mounted_file_system.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

namespace sys = platform::sys;

TEST(MountedFileSystem, KindAndOwnershipFollowTheMountTableType) {
  struct Case {
    const char* fs_type;
    const char* options;
    const char* kind;
    bool ignores_ownership;
  };
  const Case cases[] = {
      {"ext4", "rw", "ext3", false},
      {"ext2", "rw", "ext2", false},
      {"vfat", "rw,fmask=0022", "msdos", true},
      {"exfat", "rw", "exfat", true},
      {"ntfs3", "rw", "ntfs", true},
      {"fuse", "rw,user_id=0,subtype=hfsplus", "hfs", false},
      {"xfs", "rw", "Unknown", false},
      {"btrfs", "rw", "Unknown", false},
  };
  qmtest::TempDir dir;
  for (const auto& c : cases) {
    sys::mount_entry entry;
    entry.target = dir.path();
    entry.fs_type = c.fs_type;
    entry.options = c.options;
    sys::mounted_file_system record;
    ASSERT_TRUE(sys::mounted_file_system_of(entry, record)) << c.fs_type;
    EXPECT_EQ(record.kind, c.kind) << c.fs_type;
    EXPECT_EQ(record.ignores_ownership, c.ignores_ownership) << c.fs_type;
    EXPECT_EQ(record.mount_point, dir.path());
  }
}

// Other programs write to the file system of a temporary folder meanwhile: its free counts move,
// its block size and its size do not. The free counts are compared where they stay put and differ
// from each other, on a file system of the device test's own.
TEST(MountedFileSystem, FiguresAreThoseOfTheFileSystemAtTheMountPoint) {
  qmtest::TempDir dir;
  sys::mount_entry entry;
  entry.target = dir.path();
  entry.fs_type = "ext4";
  sys::mounted_file_system record;
  ASSERT_TRUE(sys::mounted_file_system_of(entry, record));
  struct statvfs expected {};
  ASSERT_EQ(statvfs(dir.path().c_str(), &expected), 0);
  EXPECT_EQ(record.block_size, expected.f_frsize);
  EXPECT_EQ(record.total_blocks, expected.f_blocks);
  EXPECT_LE(record.free_blocks, record.total_blocks);
  EXPECT_GE(record.free_blocks, record.available_blocks);
  EXPECT_EQ(record.read_only, (expected.f_flag & ST_RDONLY) != 0);
}

TEST(MountedFileSystem, AMountPointThatIsGoneGivesNoRecord) {
  qmtest::TempDir dir;
  sys::mount_entry entry;
  entry.target = dir.file("gone");
  entry.fs_type = "ext4";
  sys::mounted_file_system record;
  errno = 0;
  EXPECT_FALSE(sys::mounted_file_system_of(entry, record));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
