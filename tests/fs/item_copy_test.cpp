// Recursive copies of items: what they keep, how failures come back, dates and the cache.
#include "fs/item_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/item_operations.h"
#include "fs/properties.h"
#include "platform/sys/copy_file.h"
#include "tests/fs/item_test_support.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/sample_tree.h"
#include "tests/support/socket_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_compare.h"

namespace KV::FS {
namespace {

using namespace KV::FS::test_support;

namespace sys = platform::sys;

// Runs Copy on real files in a temporary directory and checks the result through lstat, file
// contents and a comparison of whole trees. Several tests go through the fixture's copy(), which
// empties the shared error slot, turns two paths into items and returns what Copy returns: 0, or
// an errno value such as ENOENT. The error in the slot is then checked for its code and for the
// path it blames. Two tests work below Copy: one checks how options become copyfile flags, the
// other hands made-up events to the status callback. Because lstat reads the status, a link is
// reported itself and not its target.
struct stat status_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status;
}

TEST(CopyOptionsTest, TheToolsOptionsSelectExactlyItsFlags) {
  // The literal pins the combined word: the table below is built from the named constants, so it
  // would still pass if one of their values changed.
  EXPECT_EQ(detail::copyfile_flags_of(tool_copy_options), 0xC800Fu);
  struct Case {
    // Each row holds one option, or a group that is expected to add nothing, so a wrong mapping
    // points at its option.
    CopyOptions option;
    uint32_t flags;  // beyond the two no-follow flags that every copy has
  };
  // Attributes need two flags, extended attributes and ACLs. The last row adds none: dates,
  // special files and dates through links are not expressed in the flag word.
  const Case cases[] = {
      {CopyOption::data, sys::copyfile_data},
      {CopyOption::status, sys::copyfile_stat},
      {CopyOption::attributes, sys::copyfile_xattr | sys::copyfile_acl},
      {CopyOption::recursive, sys::copyfile_recursive},
      {CopyOption::dates | CopyOption::pass_over_special_files | CopyOption::dates_through_links, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::copyfile_flags_of(c.option), c.flags | sys::copyfile_nofollow_src | sys::copyfile_nofollow_dst)
        << c.option;
}

class ItemCopyTest : public ::testing::Test {
 protected:
  int copy(const std::string& from, const std::string& to, CopyOptions options = tool_copy_options) {
    // A successful copy does not touch the slot, so an error from an earlier call in the same test
    // would otherwise look like this one's.
    error.reset();
    return Copy(item_of(from), item_of(to), options, &error);
  }

  qmtest::TempDir dir;
  std::shared_ptr<Error> error;
};

TEST_F(ItemCopyTest, ACopyOfTheSampleTreeEqualsTheOneCpMakes) {
  QM_REQUIRE_PROGRAM("cp");
  QM_REQUIRE_PROGRAM("setfacl");
  std::string source = dir.file("source");
  // The sparse file is 16 MiB long, 16777216 bytes, which makes a copy that fills its holes easy
  // to tell from one that keeps them.
  qmtest::make_sample_tree(source, {.foreign_owners = false, .sparse_size = 16ull << 20});
  // Ours first: reading the tree may move access times, and each copy keeps the times it found.
  ASSERT_EQ(copy(source, dir.file("ours")), 0) << (error ? error->message.str() : "");
  EXPECT_FALSE(error);
  qmtest::check_output({"cp", "-a", "--no-dereference", source, dir.file("theirs")});
  // The comparison returns a list of differences, so an empty vector means equal and a failure
  // prints what differs.
  EXPECT_EQ(qmtest::compare_trees(dir.file("theirs"), dir.file("ours")), std::vector<std::string>());
  // The sparse file stayed sparse.
  struct stat sparse = status_of(dir.file("ours/") + qmtest::sample_sparse_file);
  EXPECT_EQ(sparse.st_size, 16 << 20);
  // st_blocks counts units of 512 bytes whatever the file system's block size. The bound is
  // 16777216 / 8 = 2097152 bytes, so fewer than 4096 such units may be allocated.
  EXPECT_LT(sparse.st_blocks * 512, sparse.st_size / 8);
}

TEST_F(ItemCopyTest, SpecialFilesArePassedOverOnlyWhenTheOptionsSaySo) {
  std::string source = dir.file("source");
  ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
  qmtest::write_file(source + "/file", "data");
  ASSERT_EQ(mkfifo((source + "/pipe").c_str(), 0644), 0);
  qmtest::make_socket_file(source + "/socket");

  // The default options include pass_over_special_files: the copy reports success although two
  // entries are absent from the result.
  ASSERT_EQ(copy(source, dir.file("passed-over")), 0);
  EXPECT_EQ(qmtest::read_file(dir.file("passed-over/file")), "data");
  EXPECT_FALSE(qmtest::path_exists(dir.file("passed-over/pipe")));
  EXPECT_FALSE(qmtest::path_exists(dir.file("passed-over/socket")));

  // Taking out that single option turns the same tree into a failure, so the option alone makes
  // the difference.
  EXPECT_EQ(copy(source, dir.file("ended"), tool_copy_options & ~CopyOption::pass_over_special_files), ENOTSUP);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "KV::SYSTEM");
  EXPECT_EQ(error->code, ENOTSUP);
  EXPECT_EQ(error->message, korvane::u8string("An item could not be copied due to a system error."));
  // The two user info paths name the items given to Copy, while the sub-error names the entry
  // inside the tree that failed.
  EXPECT_EQ(user_info_path(*error, error_key_copy_source), source);
  EXPECT_EQ(user_info_path(*error, error_key_copy_dest), dir.file("ended"));
  std::string failed = sub_error_path(*error);
  // The order in which a directory gives its entries is not fixed, so either special file may be
  // met first and end the copy.
  EXPECT_TRUE(failed == source + "/pipe" || failed == source + "/socket") << failed;
}

TEST_F(ItemCopyTest, AMissingSourceFailsWithItsError) {
  EXPECT_EQ(copy(dir.file("missing"), dir.file("copy")), ENOENT);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, ENOENT);
  EXPECT_EQ(sub_error_path(*error), dir.file("missing"));
  EXPECT_FALSE(qmtest::path_exists(dir.file("copy")));
}

TEST_F(ItemCopyTest, ASuccessfulCopyLeavesTheSlotAlone) {
  qmtest::write_file(dir.file("file"), "x");
  auto earlier = std::make_shared<Error>(error_domain_fs, korvane::u8string("earlier"), 1);
  // Both pointers share one record and are compared as pointers below, so clearing the slot or
  // replacing the record with an equal one would both fail.
  std::shared_ptr<Error> slot = earlier;
  EXPECT_EQ(Copy(item_of(dir.file("file")), item_of(dir.file("copy")), tool_copy_options, &slot), 0);
  EXPECT_EQ(slot, earlier);
}

TEST_F(ItemCopyTest, TheCopyCarriesTheSourcesDates) {
  qmtest::write_file(dir.file("file"), "dated");
  // A time far in the past cannot be mistaken for the one the new file gets when it is created.
  qmtest::set_sample_times(dir.file("file"), 1400000000);
  ASSERT_EQ(copy(dir.file("file"), dir.file("copy")), 0);
  property_values from = item_of(dir.file("file"))->get_properties(detail::date_properties(), nullptr);
  property_values to = item_of(dir.file("copy"))->get_properties(detail::date_properties(), nullptr);
  for (property_id id : {property_id::content_access_date, property_id::content_modification_date})
    EXPECT_EQ(boost::any_cast<item_date>(to.at(id)), boost::any_cast<item_date>(from.at(id))) << static_cast<int>(id);
  // Finer than the dates' microseconds: the copy keeps the nanoseconds too.
  EXPECT_EQ(status_of(dir.file("copy")).st_mtim.tv_nsec, status_of(dir.file("file")).st_mtim.tv_nsec);
  EXPECT_EQ(status_of(dir.file("copy")).st_atim.tv_nsec, status_of(dir.file("file")).st_atim.tv_nsec);
}

TEST_F(ItemCopyTest, ALinkIsCopiedAsALinkAndItsDatesStayWithTheLinks) {
  ASSERT_EQ(mkdir(dir.file("from").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("to").c_str(), 0755), 0);
  qmtest::write_file(dir.file("from/target"), "source target");
  // The link's text is the relative name "target", so the copied link resolves to this file and
  // not to the source's.
  qmtest::write_file(dir.file("to/target"), "destination target");
  ASSERT_EQ(symlink("target", dir.file("from/link").c_str()), 0);
  qmtest::set_sample_times(dir.file("from/target"), 1100000000);
  qmtest::set_sample_times(dir.file("from/link"), 1200000000);
  // Three distinct times show whose dates went where: 1200000000 belongs to the source link,
  // 1100000000 to its target, and 1300000000 to the destination's target, which a plain copy must
  // leave as it is.
  qmtest::set_sample_times(dir.file("to/target"), 1300000000);

  ASSERT_EQ(copy(dir.file("from/link"), dir.file("to/link")), 0);
  EXPECT_TRUE(S_ISLNK(status_of(dir.file("to/link")).st_mode));
  EXPECT_EQ(status_of(dir.file("to/link")).st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(status_of(dir.file("to/target")).st_mtim.tv_sec, 1300000000);

  // Through links: the source's target dates land on the copy's target.
  ASSERT_EQ(unlink(dir.file("to/link").c_str()), 0);
  ASSERT_EQ(copy(dir.file("from/link"), dir.file("to/link"), tool_copy_options | CopyOption::dates_through_links), 0);
  EXPECT_EQ(status_of(dir.file("to/target")).st_mtim.tv_sec, 1100000000);
  // Only the dates pass through the link; the contents of the file it points to stay.
  EXPECT_EQ(qmtest::read_file(dir.file("to/target")), "destination target");
}

TEST_F(ItemCopyTest, ACachedDestinationIsReadFreshAfterTheCopy) {
  qmtest::write_file(dir.file("new"), "0123456789");
  qmtest::write_file(dir.file("old"), "abc");
  Item destination = item_of(dir.file("old"));
  // Reading the size first gives the item the chance to remember 3, the length of "abc". The same
  // handle must then give 10 after the copy, so a remembered value has to be dropped.
  EXPECT_EQ(boost::any_cast<size_info>(get_item_property(destination, property_id::item_size, nullptr, true)).bytes, 3);
  ASSERT_EQ(Copy(item_of(dir.file("new")), destination, tool_copy_options, nullptr), 0);
  EXPECT_EQ(boost::any_cast<size_info>(get_item_property(destination, property_id::item_size, nullptr, true)).bytes, 10);
}

TEST_F(ItemCopyTest, EmptyHandlesAreRefused) {
  try {
    // An empty handle is a caller's mistake and is thrown, not returned as an errno value, so it
    // surfaces even with no error slot.
    Copy(Item(), item_of(dir.file("x")), tool_copy_options, nullptr);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "FS::Copy source or target item is invalid.");
  }
  EXPECT_THROW(Copy(item_of(dir.file("x")), Item(), tool_copy_options, nullptr), std::invalid_argument);
}

TEST_F(ItemCopyTest, TheCallbackPassesOverOnlyFailedSpecialFiles) {
  qmtest::write_file(dir.file("file"), "");
  ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0644), 0);
  ASSERT_EQ(symlink("file", dir.file("link").c_str()), 0);
  struct Case {
    const char* name;
    int what;
    int stage;
    CopyOptions options;
    // The answer depends on what exists at this path when the callback runs, so the entries are
    // created first and "gone" is deliberately not.
    std::string entry;
    int answer;
  };
  const CopyOptions pass = CopyOption::pass_over_special_files;
  // A failed pipe gives continue with the option and quit without it. A vanished entry may be
  // passed over too, but a file, link, folder or unreadable name ends the copy. The "failed
  // folder" row uses the pipe's path to show that the kind of event counts as well.
  const Case cases[] = {
      {"failed pipe", sys::copyfile_recurse_file, sys::copyfile_err, pass, dir.file("pipe"), sys::copyfile_continue},
      {"failed pipe without the option", sys::copyfile_recurse_file, sys::copyfile_err, 0, dir.file("pipe"), sys::copyfile_quit},
      {"failed file", sys::copyfile_recurse_file, sys::copyfile_err, pass, dir.file("file"), sys::copyfile_quit},
      {"failed link", sys::copyfile_recurse_file, sys::copyfile_err, pass, dir.file("link"), sys::copyfile_quit},
      {"failed folder entry", sys::copyfile_recurse_file, sys::copyfile_err, pass, dir.file("folder"), sys::copyfile_quit},
      {"failed entry that is gone", sys::copyfile_recurse_file, sys::copyfile_err, pass, dir.file("gone"), sys::copyfile_continue},
      {"failed name that is not text", sys::copyfile_recurse_file, sys::copyfile_err, pass, dir.file("\xff"), sys::copyfile_quit},
      {"failed folder", sys::copyfile_recurse_dir, sys::copyfile_err, pass, dir.file("pipe"), sys::copyfile_quit},
      {"start", sys::copyfile_recurse_file, sys::copyfile_start, 0, dir.file("file"), sys::copyfile_continue},
      {"finish", sys::copyfile_recurse_dir_cleanup, sys::copyfile_finish, 0, dir.file("folder"), sys::copyfile_continue},
  };
  for (const auto& c : cases) {
    // The callback gets its options through a pointer as its last argument, and the row is const,
    // so it is given a local copy.
    CopyOptions options = c.options;
    EXPECT_EQ(copy_status_callback(c.what, c.stage, nullptr, c.entry.c_str(), "", &options), c.answer) << c.name;
  }
}

}  // namespace
}  // namespace KV::FS
