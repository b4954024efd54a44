// The figures of a mounted file system, compared where no two of them are equal and none moves:
// the volume of the tests' own FUSE server, which answers fixed counts. A disk's free counts move
// with every write of other programs, /proc's are all zero and tmpfs gives free and available
// alike, so there a count read from the wrong field, or none at all, would pass.
#include "platform/sys/mounted_file_system.h"

#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/environment.h"
#include "tests/support/fuse_test_mount.h"
#include "tests/support/temp_dir.h"

namespace {

namespace sys = platform::sys;
using qmtest::FuseTestMount;

TEST(MountedFileSystemDevice, FiguresAreThoseThatTheFileSystemGives) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("unshare");
  QM_REQUIRE(qmtest::path_exists("/dev/fuse"), "/dev/fuse");
  // Its volume stays out of every other process's mount table (the registry, the disk lists).
  if (!qmtest::in_private_mount_namespace()) {
    if (qmtest::run_test_in_private_mount_namespace()) GTEST_SKIP() << "skipped in its own mount namespace";
    return;
  }
  qmtest::TempDir dir;
  const std::string where = dir.file("served");
  FuseTestMount volume(where, "quillmore-figures");
  ASSERT_TRUE(volume.ok()) << volume.error();
  std::error_code ec;
  const std::vector<sys::mount_entry> table = sys::read_mount_table(ec);
  ASSERT_FALSE(ec) << ec.message();
  const sys::mount_entry* entry = nullptr;
  for (const sys::mount_entry& e : table)
    if (e.target == where) entry = &e;
  ASSERT_NE(entry, nullptr) << where << " is not in the mount table";

  sys::mounted_file_system record;
  ASSERT_TRUE(sys::mounted_file_system_of(*entry, record));
  EXPECT_TRUE(record.has_figures);
  EXPECT_EQ(record.block_size, FuseTestMount::block_size);
  EXPECT_EQ(record.total_blocks, FuseTestMount::total_blocks);
  EXPECT_EQ(record.free_blocks, FuseTestMount::free_blocks);
  EXPECT_EQ(record.available_blocks, FuseTestMount::available_blocks);
  EXPECT_TRUE(record.read_only) << "the server mounts its volume read-only";
  EXPECT_EQ(record.kind, "hfs");
  EXPECT_EQ(record.mount_point, where);
}

}  // namespace
