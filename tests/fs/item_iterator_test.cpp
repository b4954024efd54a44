// Walking and listing the entries of folder items.
#include "fs/item_iterator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/directory_iterator.h"
#include "tests/fs/item_test_support.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/temp_dir.h"

namespace KV::FS {
namespace {

using namespace KV::FS::test_support;

using detail::path_type;

std::vector<std::string> paths_of(const std::vector<Item>& items) {
  std::vector<std::string> paths;
  for (const Item& item : items) paths.push_back(item->path().string().str());
  return paths;
}

// Every path a walk yields, in walk order.
std::vector<std::string> walk(const std::string& folder, unsigned options) {
  std::vector<std::string> paths;
  for (ItemIterator it(item_of(folder), options), end; it != end; ++it) paths.push_back((*it)->path().string().str());
  return paths;
}

class ItemIteratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    for (const char* name : {"b", "a", "c", "._c"}) qmtest::write_file(dir.file("folder/") + name, name);
    ASSERT_EQ(mkdir(dir.file("folder/sub").c_str(), 0755), 0);
    qmtest::write_file(dir.file("folder/sub/deep"), "");
    ASSERT_EQ(mkdir(dir.file("empty").c_str(), 0755), 0);
    qmtest::write_file(dir.file("file"), "x");
    ASSERT_EQ(symlink(dir.file("folder").c_str(), dir.file("link").c_str()), 0);
  }

  qmtest::TempDir dir;
};

TEST_F(ItemIteratorTest, ListingFollowsTheDirectoryOrderOneLevelDeep) {
  // `ls -f` lists in the order the directory gives its entries, unsorted.
  std::istringstream lines(qmtest::check_output({"ls", "-f", dir.file("folder")}));
  std::vector<std::string> expected;
  for (std::string name; std::getline(lines, name);)
    if (name != "." && name != ".." && name != "._c") expected.push_back(dir.file("folder/" + name));
  EXPECT_EQ(paths_of(list_children(item_of(dir.file("folder")), 0)), expected);

  std::vector<std::string> with_companions = paths_of(list_children(item_of(dir.file("folder")), 0x20000));
  EXPECT_EQ(with_companions.size(), expected.size() + 1);
  EXPECT_NE(std::find(with_companions.begin(), with_companions.end(), dir.file("folder/._c")), with_companions.end());
}

TEST_F(ItemIteratorTest, NothingToListGivesAnEmptyVector) {
  for (const char* name : {"empty", "file", "missing", "missing/below"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(list_children(item_of(dir.file(name)), 0).empty());
  }
}

TEST_F(ItemIteratorTest, AWalkThroughALinkWalksItsTargetFromTheCanonicalPath) {
  std::string canonical = qmtest::check_output_trimmed({"realpath", dir.file("folder")});
  std::vector<std::string> paths = paths_of(list_children(item_of(dir.file("link")), 0));
  ASSERT_EQ(paths.size(), 4u);
  for (const std::string& path : paths) EXPECT_EQ(path.rfind(canonical + "/", 0), 0u) << path;
}

TEST_F(ItemIteratorTest, OptionsSelectTheirDirectoryOptions) {
  namespace fs = korvane::filesystem::v1;
  struct Case {
    unsigned item;
    int directory;
  };
  const Case cases[] = {
      {0x1, fs::directory_options::no_recursion},     {0x2, fs::directory_options::skip_hidden},
      {0x4, fs::directory_options::cross_mount_points}, {0x8, fs::directory_options::post_order},
      {0x10000, fs::directory_options::skip_packages}, {0x20000, fs::directory_options::keep_apple_double},
      {0x10 | 0x100 | 0x40000 | 0x80000000u, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::directory_options_of(c.item), c.directory) << std::hex << c.item;

  // Recursive with the folder reported again after its contents; hidden entries left out.
  std::vector<std::string> paths = walk(dir.file("folder"), 0x8 | 0x2);
  auto at = [&](const std::string& name) {
    return std::find(paths.begin(), paths.end(), dir.file("folder/" + name)) - paths.begin();
  };
  EXPECT_EQ(std::count(paths.begin(), paths.end(), dir.file("folder/sub")), 2);
  EXPECT_LT(at("sub"), at("sub/deep"));
  EXPECT_EQ(std::find(paths.begin(), paths.end(), dir.file("folder/._c")), paths.end());
}

TEST_F(ItemIteratorTest, AFolderThatCannotBeOpenedIsReportedWithThePathAsGiven) {
  // A file inside the linked folder, reached through the link: the report names the path as
  // given, not its canonical form.
  std::string given = dir.file("link/a");
  std::vector<std::pair<std::string, std::shared_ptr<Error>>> reports;
  ItemIterator it(item_of(given), 0, [&](const path_type& path, std::shared_ptr<Error> error) {
    reports.emplace_back(path.string().str(), error);
    return true;
  });
  EXPECT_TRUE(it == ItemIterator());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, given);
  EXPECT_EQ(reports[0].second->domain, "KV::SYSTEM");
  EXPECT_EQ(reports[0].second->code, ENOTDIR);
  EXPECT_EQ(sub_error(*reports[0].second).message, korvane::u8string(given));
  EXPECT_EQ(sub_error(*reports[0].second).code, -999998);
}

TEST_F(ItemIteratorTest, TheHandlerDecidesWhetherTheWalkGoesOnAfterAFailure) {
  // A name that is not UTF-8 cannot become a path: reading that entry fails.
  std::string bad = dir.file("folder/bad-\xff");
  qmtest::write_file(bad, "");
  for (bool go_on : {true, false}) {
    SCOPED_TRACE(go_on);
    int failures = 0;
    std::vector<std::string> seen;
    ItemIterator end;
    ItemIterator it(item_of(dir.file("folder")), 0x1, [&](const path_type& path, std::shared_ptr<Error> error) {
      ++failures;
      EXPECT_TRUE(path.empty());
      EXPECT_EQ(error->user_info.count(error_key_suberr), 0u);
      return go_on;
    });
    for (; it != end; ++it) seen.push_back((*it)->path().string().str());
    EXPECT_EQ(failures, 1);
    // The failure comes somewhere in the directory order: going on lists everything else,
    // stopping lists only what came before it.
    if (go_on) {
      EXPECT_EQ(seen.size(), 4u);
    } else {
      EXPECT_LT(seen.size(), 4u);
    }
    EXPECT_TRUE(it == end);
  }
  // Without a handler the entry is left out silently.
  EXPECT_EQ(list_children(item_of(dir.file("folder")), 0).size(), 4u);
}

TEST_F(ItemIteratorTest, IteratorsCompareByTheirWalk) {
  ItemIterator end, other_end;
  EXPECT_TRUE(end == other_end);
  ItemIterator it(item_of(dir.file("folder")), 0x1);
  ASSERT_TRUE(it != end);
  ItemIterator copy = it;
  EXPECT_TRUE(copy == it);
  ItemIterator second_walk(item_of(dir.file("folder")), 0x1);
  EXPECT_FALSE(second_walk == it);
  // Copies share the walk: advancing one moves the other's next step.
  Item first = *it;
  ++copy;
  ++it;
  EXPECT_NE((*copy)->path().string(), (*it)->path().string());
  EXPECT_NE((*it)->path().string(), first->path().string());
}

TEST_F(ItemIteratorTest, NamesKeepTheBytesTheFileSystemStores) {
  // "é" stored decomposed: the item's path must reach it byte for byte.
  std::string decomposed = dir.file("empty/e\xcc\x81t\xc3\xa9");
  qmtest::write_file(decomposed, "");
  std::vector<Item> children = list_children(item_of(dir.file("empty")), 0);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0]->path().string().str(), decomposed);
  EXPECT_TRUE(children[0]->exists());
}

TEST_F(ItemIteratorTest, AnEmptyItemIsRefused) {
  EXPECT_THROW(ItemIterator(Item(), 0), std::invalid_argument);
}

}  // namespace
}  // namespace KV::FS
