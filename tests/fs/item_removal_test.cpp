// Recursive removal of items under a predicate.
#include "fs/item_removal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fs/item_test_support.h"
#include "tests/support/environment.h"
#include "tests/support/forked_child.h"
#include "tests/support/temp_dir.h"

namespace KV::FS {
namespace {

using namespace KV::FS::test_support;

using detail::path_type;

class ItemRemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.file("tree");
    for (const char* folder : {"tree", "tree/a", "tree/a/b", "tree/a/empty", "tree/c", "outside"})
      ASSERT_EQ(mkdir(dir.file(folder).c_str(), 0755), 0);
    for (const char* file : {"tree/top", "tree/.hidden", "tree/a/one", "tree/a/b/deep", "tree/a/b/._deep",
                             "tree/c/two", "tree/c/e\xcc\x81t\xc3\xa9", "outside/keep"})
      qmtest::write_file(dir.file(file), file);
    ASSERT_EQ(mkfifo(dir.file("tree/a/fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink(dir.file("outside").c_str(), dir.file("tree/c/to-outside").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", dir.file("tree/dangling").c_str()), 0);
  }

  qmtest::TempDir dir;
  std::string root;
};

TEST_F(ItemRemovalTest, AMissingItemCountsAsRemovedAndLeavesTheSlotAlone) {
  auto before = std::make_shared<Error>(error_domain_fs, korvane::u8string("earlier"), 7);
  std::shared_ptr<Error> slot = before;
  EXPECT_TRUE(remove(item_of(dir.file("missing")), {}, &slot));
  EXPECT_EQ(slot, before);
}

TEST_F(ItemRemovalTest, AWholeTreeGoesButNothingOutsideIt) {
  std::shared_ptr<Error> error;
  EXPECT_TRUE(remove(item_of(root), {}, &error));
  EXPECT_FALSE(error);
  EXPECT_FALSE(qmtest::path_exists(root));
  // The link to a folder outside went as a link.
  EXPECT_TRUE(qmtest::path_exists(dir.file("outside/keep")));
}

TEST_F(ItemRemovalTest, ARefusedItemKeepsItsFoldersAndTheRestGoes) {
  std::string refused = dir.file("tree/a/b/deep");
  std::vector<std::string> asked;
  std::shared_ptr<Error> error;
  EXPECT_FALSE(remove(item_of(root), [&](const Item& item) {
    asked.push_back(item->path().string().str());
    return item->path().string().str() != refused;
  }, &error));
  for (const std::string& kept : {refused, dir.file("tree/a/b"), dir.file("tree/a"), root})
    EXPECT_TRUE(qmtest::path_exists(kept)) << kept;
  for (const char* gone : {"tree/top", "tree/.hidden", "tree/a/one", "tree/a/b/._deep", "tree/a/empty", "tree/a/fifo",
                           "tree/c", "tree/dangling"})
    EXPECT_FALSE(qmtest::path_exists(dir.file(gone))) << gone;
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "KV::FS");
  EXPECT_EQ(error->code, -4);
  EXPECT_EQ(error->message, korvane::u8string("Item predicate denied operation."));
  EXPECT_EQ(sub_error_path(*error), refused);
  EXPECT_TRUE(detail::predicate_denied_error()->user_info.empty());
  // Every item was asked about before it went: the tree, its folders and their contents.
  EXPECT_GE(asked.size(), 14u);
}

TEST_F(ItemRemovalTest, EachRefusalCarriesItsOwnPath) {
  const std::string first_refused = dir.file("tree/a/one");
  const std::string second_refused = dir.file("tree/c/two");
  std::shared_ptr<Error> error;
  // The record of the first refusal, as it stands when the second refused item is asked about.
  std::shared_ptr<Error> earlier;
  EXPECT_FALSE(remove(item_of(root), [&](const Item& item) {
    std::string path = item->path().string().str();
    bool refuse = path == first_refused || path == second_refused;
    if (refuse && error) earlier = error;
    return !refuse;
  }, &error));
  ASSERT_TRUE(error);
  ASSERT_TRUE(earlier);
  std::string last = sub_error_path(*error);
  ASSERT_TRUE(last == first_refused || last == second_refused) << last;
  EXPECT_NE(earlier, error);
  EXPECT_EQ(sub_error_path(*earlier), last == first_refused ? second_refused : first_refused);
}

TEST_F(ItemRemovalTest, FailuresNameTheItemThatCouldNotGo) {
  // A read-only folder: its entries cannot be unlinked, except by root.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  ASSERT_EQ(chmod(root.c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir.file("tree/a").c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir.file("tree/c").c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir.file("tree/a/b").c_str(), 0555), 0);
  ASSERT_EQ(mkdir(dir.file("tree/c/locked").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(dir.file("tree/c/locked/empty").c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir.file("tree/c/locked").c_str(), 0555), 0);
  EXPECT_TRUE(qmtest::run_in_child([&] {
    ASSERT_TRUE(qmtest::become_unprivileged());
    // A file in the read-only folder.
    std::shared_ptr<Error> error;
    EXPECT_FALSE(remove(item_of(dir.file("tree/a")), {}, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "KV::SYSTEM");
    EXPECT_EQ(error->code, EACCES);
    EXPECT_EQ(error->message, korvane::u8string("An item could not be removed due to a system error."));
    std::string failed = sub_error_path(*error);
    EXPECT_TRUE(failed == dir.file("tree/a/b/deep") || failed == dir.file("tree/a/b/._deep")) << failed;
    EXPECT_TRUE(qmtest::path_exists(dir.file("tree/a/b")));
    // An empty folder in a read-only folder.
    error.reset();
    EXPECT_FALSE(remove(item_of(dir.file("tree/c/locked")), {}, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, EACCES);
    EXPECT_EQ(error->message,
              korvane::u8string("A folder could not be removed due to a system error. (It may not be empty.)"));
    EXPECT_EQ(sub_error_path(*error), dir.file("tree/c/locked/empty"));
  }));
  // Root is not held back by the permission bits.
  if (qmtest::running_as_root()) {
    EXPECT_TRUE(remove(item_of(root)));
    EXPECT_FALSE(qmtest::path_exists(root));
  } else {
    chmod(dir.file("tree/a/b").c_str(), 0755);
    chmod(dir.file("tree/c/locked").c_str(), 0755);
  }
}

TEST_F(ItemRemovalTest, AFolderThatFillsUpDuringTheRemovalIsEmptiedOnceMore) {
  struct Case {
    const char* name;
    int refills;  // how many files appear in tree/a/b after its listing
    bool removed;
  };
  const Case cases[] = {{"filled once", 1, true}, {"filled again", 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder = dir.file("tree/a/b");
    ASSERT_EQ(mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST, true);
    qmtest::write_file(folder + "/deep", "");
    int made = 0;
    // Asked about an entry of the folder after it was listed, another process adds one.
    auto writer = [&](const Item& item) {
      if (item->path().parent_path().string().str() == folder && made < c.refills)
        qmtest::write_file(folder + "/new-" + std::to_string(++made), "");
      return true;
    };
    std::shared_ptr<Error> error;
    EXPECT_EQ(remove(item_of(folder), writer, &error), c.removed);
    EXPECT_EQ(qmtest::path_exists(folder), !c.removed);
    if (!c.removed) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, ENOTEMPTY);
      EXPECT_EQ(sub_error_path(*error), folder);
    }
  }
}

// A folder swapped for a link to a folder outside between its check and its listing: the link
// goes, what it points to stays whole.
TEST_F(ItemRemovalTest, AFolderSwappedForALinkMeanwhileIsNeverEmptiedAtTheLinksTarget) {
  const std::string swapped = dir.file("tree/a");
  detail::set_folder_checked_seam([&](const std::string& path) {
    if (path != swapped) return;
    ASSERT_EQ(rename(swapped.c_str(), dir.file("moved").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("outside").c_str(), swapped.c_str()), 0);
  });
  std::shared_ptr<Error> error;
  const bool removed = remove(item_of(root), {}, &error);
  detail::set_folder_checked_seam(nullptr);
  EXPECT_TRUE(removed) << (error ? error->message.str() : "");
  EXPECT_FALSE(qmtest::path_exists(root));
  EXPECT_EQ(qmtest::read_file(dir.file("outside/keep")), "outside/keep");
  EXPECT_TRUE(qmtest::path_exists(dir.file("moved/b/deep")));
}

// Names that are not UTF-8 cannot be listed as items, but the removal reads them from the folder
// itself: they go, and so does their folder.
TEST_F(ItemRemovalTest, NamesThatAreNotUtf8AreRemovedToo) {
  ASSERT_EQ(mkdir(dir.file("tree/a/\xff\xfe folder").c_str(), 0755), 0);
  qmtest::write_file(dir.file("tree/a/\xff\xfe folder/caf\xe9"), "latin-1");
  qmtest::write_file(dir.file("tree/\xc3("), "broken");
  std::shared_ptr<Error> error;
  EXPECT_TRUE(remove(item_of(root), {}, &error)) << (error ? error->message.str() : "");
  EXPECT_FALSE(qmtest::path_exists(root));

  // With a predicate, which cannot be asked about them, they stay as refused.
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  qmtest::write_file(dir.file("tree/\xc3("), "broken");
  qmtest::write_file(dir.file("tree/plain"), "plain");
  EXPECT_FALSE(remove(item_of(root), [](const Item&) { return true; }, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, -4);
  EXPECT_TRUE(qmtest::path_exists(dir.file("tree/\xc3(")));
  EXPECT_FALSE(qmtest::path_exists(dir.file("tree/plain")));
}

TEST_F(ItemRemovalTest, AnEmptyItemIsRefused) { EXPECT_THROW(remove(Item()), std::invalid_argument); }

}  // namespace
}  // namespace KV::FS
