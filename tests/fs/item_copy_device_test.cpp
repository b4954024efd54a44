// Recursive copies on real volumes (ext4 on a loop device, tmpfs): the sample tree with other
// owners and set-id bits against `cp -a`, device nodes, and a destination that fills up.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/item_copy.h"
#include "platform/sys/copy_file.h"
#include "tests/fs/item_test_support.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/mount.h"
#include "tests/support/sample_tree.h"
#include "tests/support/scratch_volume.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_compare.h"

namespace KV::FS {
namespace {

using namespace KV::FS::test_support;

namespace sys = platform::sys;

// Gives each test a fresh ext4 volume of 256 MiB. Tests that lack root or one of the programs are
// skipped before the volume is made.
class ItemCopyDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE_ROOT();
    for (const char* program : {"mkfs.ext4", "cp", "setfacl"}) QM_REQUIRE_PROGRAM(program);
    ext4 = std::make_unique<qmtest::ScratchVolume>("ext4", 256ull << 20);
    ASSERT_TRUE(ext4->ok());
  }

  // Null until SetUp has passed its requirements, so a derived SetUp has to look for a skip before
  // using it.
  std::unique_ptr<qmtest::ScratchVolume> ext4;
};

TEST_F(ItemCopyDeviceTest, TheSampleTreeWithOtherOwnersCopiesAsCpCopiesIt) {
  std::string source = ext4->file("source");
  qmtest::make_sample_tree(source, {.foreign_owners = true, .sparse_size = 64ull << 20});
  qmtest::ScratchVolume tmpfs("tmpfs", 128ull << 20);
  ASSERT_TRUE(tmpfs.ok());
  // The ext4 pass copies within one file system, the tmpfs pass from one to another, and both have
  // to match cp.
  for (const qmtest::ScratchVolume* target : {ext4.get(), &tmpfs}) {
    SCOPED_TRACE(target == &tmpfs ? "onto tmpfs" : "onto ext4");
    std::shared_ptr<Error> error;
    ASSERT_EQ(Copy(item_of(source), item_of(target->file("ours")), tool_copy_options, &error), 0)
        << (error ? error->message.str() : "");
    // "theirs" does not exist yet, so cp makes it the copy itself; into an existing folder it
    // would put a folder named "source", and the trees would not line up.
    qmtest::check_output({"cp", "-a", "--no-dereference", source, target->file("theirs")});
    EXPECT_EQ(qmtest::compare_trees(target->file("theirs"), target->file("ours")), std::vector<std::string>());
    // Owner first, then the mode: the set-user-id bit of another user's file survives.
    struct stat tool {};
    ASSERT_EQ(lstat(target->file(std::string("ours/") + qmtest::sample_executable).c_str(), &tool), 0);
    EXPECT_EQ(tool.st_uid, 1234u);
    // Linux clears the set-user-id bit of an executable when its owner changes, so setting the
    // mode first would leave 0755. The mask drops the file type and keeps the set-id bits.
    EXPECT_EQ(tool.st_mode & 07777, 04755u);
    struct stat sparse {};
    ASSERT_EQ(lstat(target->file(std::string("ours/") + qmtest::sample_sparse_file).c_str(), &sparse), 0);
    // st_blocks counts units of 512 bytes. For a file of 64 MiB the limit is 4 MiB of allocated
    // space, so a copy that wrote the holes out as zeros fails.
    EXPECT_LT(sparse.st_blocks * 512, sparse.st_size / 16);
  }
}

// A file system mounted inside the tree, on either side, is not entered: the copy ends there with
// EXDEV and nothing lands on the mounted one.
TEST_F(ItemCopyDeviceTest, AMountInsideTheTreeEndsTheCopy) {
  for (const bool in_source : {true, false}) {
    SCOPED_TRACE(in_source ? "in the source" : "in the destination");
    // Both passes share one volume, so each uses names of its own.
    const std::string source = ext4->file(in_source ? "source" : "source2");
    const std::string destination = ext4->file(in_source ? "copy" : "copy2");
    ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((source + "/inner").c_str(), 0755), 0);
    qmtest::write_file(source + "/inner/file", "file");
    if (!in_source) {
      ASSERT_EQ(mkdir(destination.c_str(), 0755), 0);
    }
    const std::string mount_point = (in_source ? source : destination) + "/inner";
    if (!in_source) {
      ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
    }
    qmtest::Mount mount("tmpfs", mount_point, "tmpfs", "size=1m");
    ASSERT_TRUE(mount.ok());
    // Written after the mount, so the file is on the tmpfs and not in the ext4 folder beneath it.
    qmtest::write_file(mount_point + "/mounted", "mounted");
    std::shared_ptr<Error> error;
    EXPECT_EQ(Copy(item_of(source), item_of(destination), tool_copy_options, &error), EXDEV);
    if (in_source) {
      EXPECT_FALSE(qmtest::path_exists(destination + "/inner/mounted"));
    } else {
      // The source's inner/file is the entry that would have landed on the mounted file system.
      EXPECT_FALSE(qmtest::path_exists(mount_point + "/file"));
    }
  }
}

TEST_F(ItemCopyDeviceTest, DeviceNodesArePassedOverWithTheToolsOptions) {
  std::string source = ext4->file("devices");
  ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
  ASSERT_EQ(mknod((source + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(mknod((source + "/block").c_str(), S_IFBLK | 0600, makedev(7, 250)), 0);
  qmtest::write_file(source + "/file", "kept");
  std::shared_ptr<Error> error;
  EXPECT_EQ(Copy(item_of(source), item_of(ext4->file("copy")), tool_copy_options, &error), 0);
  // Passing a node over is not a failure: the result is 0, no error object is made, and the
  // regular file beside the nodes is still copied.
  EXPECT_FALSE(error);
  EXPECT_EQ(qmtest::read_file(ext4->file("copy/file")), "kept");
  EXPECT_FALSE(qmtest::path_exists(ext4->file("copy/null")));
  EXPECT_FALSE(qmtest::path_exists(ext4->file("copy/block")));
}

// Sets six files of 400 KiB, 2400 KiB in all, against a tmpfs of 1 MiB. Two files take 800 KiB and
// a third would need 1200, so the copy has to run out of space partway.
class FullDestinationTest : public ItemCopyDeviceTest {
 protected:
  void SetUp() override {
    ItemCopyDeviceTest::SetUp();
    // A skip only returns from the base SetUp, not from this one. Going on would use ext4 while it
    // is still null.
    if (IsSkipped()) return;
    source = ext4->file("big");
    ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
    // The fixed seed gives the same content on each run. Random bytes leave no long runs of zeros
    // that a copy could store as holes and so fit after all.
    std::mt19937 random(7);
    for (int i = 0; i < 6; ++i) {
      std::string content(400 << 10, '\0');
      for (char& c : content) c = static_cast<char>(random());
      qmtest::write_file(source + "/part-" + std::to_string(i), content);
    }
    full = std::make_unique<qmtest::ScratchVolume>("tmpfs", 1ull << 20);
    ASSERT_TRUE(full->ok());
  }

  std::string source;
  std::unique_ptr<qmtest::ScratchVolume> full;
};

TEST_F(FullDestinationTest, TheCopyEndsWithCode28AndTheEntryThatDidNotFit) {
  std::shared_ptr<Error> error;
  // 28 is ENOSPC on Linux; the return value and the code in the error have to agree.
  EXPECT_EQ(Copy(item_of(source), item_of(full->file("copy")), tool_copy_options, &error), 28);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "KV::SYSTEM");
  EXPECT_EQ(error->code, 28);
  EXPECT_EQ(error->message, korvane::u8string("An item could not be copied because the destination is full."));
  // The outer error names the two roots of the copy, while the path of the failed entry is in the
  // error nested inside it.
  EXPECT_EQ(user_info_path(*error, error_key_copy_source), source);
  EXPECT_EQ(user_info_path(*error, error_key_copy_dest), full->file("copy"));
  std::string failed = sub_error_path(*error);
  // rfind from position 0 is a prefix test. It has to hold before substr below cuts the source
  // path off, turning source/part-2 into copy/part-2.
  ASSERT_EQ(failed.rfind(source + "/part-", 0), 0u) << failed;
  // What was copied before stays; the entry that did not fit is not whole.
  std::string copy_of_failed = full->file("copy") + failed.substr(source.size());
  // The entry may be missing or cut short. A missing one is read as empty, which also differs from
  // the 400 KiB of the original.
  EXPECT_NE(qmtest::path_exists(copy_of_failed) ? qmtest::read_file(copy_of_failed) : "", qmtest::read_file(failed));
}

// Every entry that the copy reports as finished.
struct FinishedEntries {
  std::vector<std::string> files;
  // Static, so that it can be passed as a plain function; the list to fill arrives through
  // context. An error ends the copy at once, and only regular entries at their finish stage are
  // recorded, not folders.
  static int callback(int what, int stage, sys::copyfile_state*, const char* from, const char*, void* context) {
    if (stage == sys::copyfile_err) return sys::copyfile_quit;
    if (what == sys::copyfile_recurse_file && stage == sys::copyfile_finish)
      static_cast<FinishedEntries*>(context)->files.push_back(from);
    return sys::copyfile_continue;
  }
};

TEST_F(FullDestinationTest, NothingIsReportedAsCopiedThatWasNot) {
  FinishedEntries finished;
  sys::copyfile_state* state = sys::copyfile_state_alloc();
  ASSERT_NE(state, nullptr);
  sys::copyfile_state_set_status_callback(state, &FinishedEntries::callback, &finished);
  EXPECT_EQ(sys::copyfile(source.c_str(), full->file("copy").c_str(), state, detail::copyfile_flags_of(tool_copy_options)), -1);
  // errno is looked at before the state is queried or freed, since later calls may change it.
  EXPECT_EQ(errno, ENOSPC);
  // Kept as a string of its own, because the state is freed before the path is compared.
  std::string failed = sys::copyfile_state_source(state);
  sys::copyfile_state_free(state);
  // Without at least one finished file the loop below would check nothing; all six would mean that
  // the volume never filled.
  EXPECT_FALSE(finished.files.empty());
  EXPECT_LT(finished.files.size(), 6u);
  for (const std::string& file : finished.files) {
    EXPECT_NE(file, failed);
    EXPECT_EQ(qmtest::read_file(full->file("copy") + file.substr(source.size())), qmtest::read_file(file)) << file;
  }
}

}  // namespace
}  // namespace KV::FS
