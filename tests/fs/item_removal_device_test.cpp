// Recursive removal on a real ext4 volume: names kept byte for byte, and a file that the file
// system refuses to unlink.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "fs/item_removal.h"
#include "tests/fs/item_test_support.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/mount.h"
#include "tests/support/scratch_volume.h"
#include "tests/support/temp_dir.h"

namespace KV::FS {
namespace {

using namespace KV::FS::test_support;

class ItemRemovalDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE_ROOT();
    QM_REQUIRE_PROGRAM("mkfs.ext4");
    QM_REQUIRE_PROGRAM("chattr");
    volume = std::make_unique<qmtest::ScratchVolume>("ext4", 32ull << 20);
    ASSERT_TRUE(volume->ok());
    tree = volume->file("tree");
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    // One name composed and the same name decomposed: ext4 keeps both, byte for byte.
    for (const char* name : {"caf\xc3\xa9", "cafe\xcc\x81"}) {
      ASSERT_EQ(mkdir((tree + "/" + name).c_str(), 0755), 0);
      qmtest::write_file(tree + "/" + name + "/r\xc3\xa9sum\xc3\xa9", name);
      qmtest::write_file(tree + "/" + name + "/re\xcc\x81sume\xcc\x81", name);
    }
  }
  void TearDown() override {
    if (volume && volume->ok()) qmtest::run({"chattr", "-R", "-i", volume->root()});
  }

  std::unique_ptr<qmtest::ScratchVolume> volume;
  std::string tree;
};

// A file system mounted inside the tree is not entered: the removal stops there with EXDEV and
// what that file system holds stays.
TEST_F(ItemRemovalDeviceTest, AMountBelowTheTreeIsNotEmptied) {
  const std::string below = tree + "/caf\xc3\xa9/mounted";
  ASSERT_EQ(mkdir(below.c_str(), 0755), 0);
  qmtest::Mount mount("tmpfs", below, "tmpfs", "size=1m");
  ASSERT_TRUE(mount.ok());
  qmtest::write_file(below + "/keep", "keep");
  std::shared_ptr<Error> error;
  EXPECT_FALSE(remove(item_of(tree), {}, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, EXDEV);
  EXPECT_EQ(qmtest::read_file(below + "/keep"), "keep");
  // Asked to remove the mount point itself, the removal refuses it the same way.
  EXPECT_FALSE(remove(item_of(below), {}, &error));
  EXPECT_EQ(qmtest::read_file(below + "/keep"), "keep");
}

TEST_F(ItemRemovalDeviceTest, DecomposedNamesAreRemovedNotSkipped) {
  std::shared_ptr<Error> error;
  EXPECT_TRUE(remove(item_of(tree), {}, &error)) << (error ? error->message.str() : "");
  EXPECT_FALSE(qmtest::path_exists(tree));
}

TEST_F(ItemRemovalDeviceTest, AnImmutableFileStopsTheRemovalWithItsPath) {
  std::string locked = tree + "/cafe\xcc\x81/re\xcc\x81sume\xcc\x81";
  qmtest::check_output({"chattr", "+i", locked});
  std::shared_ptr<Error> error;
  EXPECT_FALSE(remove(item_of(tree), {}, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "KV::SYSTEM");
  EXPECT_EQ(error->code, EPERM);
  EXPECT_EQ(sub_error_path(*error), locked);
  EXPECT_TRUE(qmtest::path_exists(locked));
}

}  // namespace
}  // namespace KV::FS
