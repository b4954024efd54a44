/*
 * Checks items that make_item builds from a path text: their identity, comparison, canonical
 * paths, property reads, and the errors for an empty or missing path. Every ItemTest case starts
 * from a temporary folder that SetUp fills with a file, a folder holding one file, and a link to
 * that folder. The cases build items over these paths, sometimes change the disk between two
 * reads, and compare the answers with lstat, realpath or literal values. PathlessItem stands
 * apart: it derives from the POSIX item so that the path lookup can be reached with no path to
 * find.
 */
#include "fs/item.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <gtest/gtest.h>

#include "fs/size_info.h"
#include "tests/support/temp_dir.h"

namespace KV::FS {
namespace {

class ItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qmtest::write_file(dir.file("file"), "0123456789");
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    qmtest::write_file(dir.file("folder/inner"), "x");
    ASSERT_EQ(symlink(dir.file("folder").c_str(), dir.file("link-to-folder").c_str()), 0);
  }

  qmtest::TempDir dir;
};

TEST_F(ItemTest, AnEmptyPathIsRefused) {
  try {
    make_item(detail::path_type(""), false);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "path is empty.");
  }
}

TEST_F(ItemTest, AMissingPathMakesAnItemThatDoesNotExist) {
  Item item = make_item(detail::path_type(dir.file("missing/")), false);
  EXPECT_FALSE(item->exists());
  // An absent object has the identity {0, 0}, which valid() reports as unusable, so no exception
  // is needed to tell it apart.
  EXPECT_EQ(item->identity(), (ItemID{0, 0}));
  EXPECT_FALSE(item->identity().valid());
}

TEST_F(ItemTest, IdentityIsTheObjectItselfNotALinkTarget) {
  struct stat link_status {}, folder_status {};
  ASSERT_EQ(lstat(dir.file("link-to-folder").c_str(), &link_status), 0);
  ASSERT_EQ(lstat(dir.file("folder").c_str(), &folder_status), 0);
  ItemID link = make_item(detail::path_type(dir.file("link-to-folder")), false)->identity();
  EXPECT_EQ(link.inode, link_status.st_ino);
  EXPECT_NE(link.inode, folder_status.st_ino);
  EXPECT_TRUE(make_item(detail::path_type(dir.file("link-to-folder")), false)->exists());
}

TEST_F(ItemTest, CompareNamesTheSameObject) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    int result;
  };
  // In these rows compare answers 0 or -1, and -1 means "not the same", not "sorts before". A link
  // in a parent folder is followed, but a link as the last component is an object of its own. Both
  // missing paths have the identity {0, 0}, so "gone" and "gone-too" must be told apart by
  // something other than identity.
  const Case cases[] = {
      {"one file through a linked parent folder", dir.file("folder/inner"), dir.file("link-to-folder/inner"), 0},
      {"two different files", dir.file("file"), dir.file("folder/inner"), -1},
      {"the same missing path", dir.file("gone"), dir.file("gone"), 0},
      {"two different missing paths", dir.file("gone"), dir.file("gone-too"), -1},
      {"a link and its target", dir.file("link-to-folder"), dir.file("folder"), -1},
  };
  for (const auto& c : cases) {
    Item a = make_item(detail::path_type(c.a), false);
    Item b = make_item(detail::path_type(c.b), false);
    EXPECT_EQ(a->compare(b.get()), c.result) << c.name;
  }
}

TEST_F(ItemTest, CanonicalItemsResolveLinksAndRelativePaths) {
  char* previous = getcwd(nullptr, 0);
  // The relative path depends on the working directory, which belongs to the whole process, so it
  // is put back below before later tests run.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  Item relative = make_item(detail::path_type("link-to-folder/inner"), true);
  EXPECT_TRUE(relative->canonical());
  char* resolved = realpath(dir.file("folder/inner").c_str(), nullptr);
  EXPECT_EQ(relative->path().string(), korvane::u8string(resolved));
  free(resolved);
  ASSERT_EQ(chdir(previous), 0);
  free(previous);

  // An item that is already canonical comes back as itself, while a plain one yields another item
  // and stays unchanged.
  EXPECT_EQ(canonical_item(relative), relative);
  Item plain = make_item(detail::path_type(dir.file("link-to-folder")), false);
  Item canonical = canonical_item(plain);
  EXPECT_NE(canonical, plain);
  EXPECT_TRUE(canonical->canonical());
  EXPECT_FALSE(plain->canonical());
}

TEST_F(ItemTest, APathThatCannotBeResolvedIsKeptAsGiven) {
  // A regular file in the middle of a path: resolving fails with ENOTDIR.
  Item item = make_item(detail::path_type(dir.file("file/below")), true);
  EXPECT_EQ(item->path().string(), korvane::u8string(dir.file("file/below")));
  // True even though resolving failed, so canonical() does not prove that the links in the path
  // were resolved.
  EXPECT_TRUE(item->canonical());
}

// The plain item keeps nothing: clearing any id, known or not, leaves it reading the file as it
// is now.
TEST_F(ItemTest, ClearingTheCacheOfAnyIdLeavesTheItemReadingTheFileAsItIs) {
  Item item = make_item(detail::path_type(dir.file("file")), false);
  // An empty value becomes -1, which no expected size equals, so a failed read also fails the
  // comparison.
  auto size = [&item] {
    std::shared_ptr<Error> error;
    boost::any value = item->get_property(property_id::item_size, &error);
    EXPECT_FALSE(error);
    return value.empty() ? -1 : static_cast<int64_t>(boost::any_cast<size_info>(value).bytes);
  };
  EXPECT_EQ(size(), 10);
  qmtest::write_file(dir.file("file"), "abc");
  EXPECT_EQ(size(), 3) << "read again without clearing";
  item->clear_cache();
  item->clear_cache(property_id::item_size);
  item->clear_cache(property_id::null_property);
  item->clear_cache(static_cast<property_id>(400));
  EXPECT_TRUE(item->exists());
  EXPECT_EQ(size(), 3);
}

TEST_F(ItemTest, PackagesAndMountTriggersComeFromThePlatform) {
  ASSERT_EQ(mkdir(dir.file("Tool.app").c_str(), 0755), 0);
  // A regular file with the package suffix: the name alone must not make it a package, just as
  // being a directory is not enough for "folder".
  qmtest::write_file(dir.file("Fake.app"), "");
  struct Case {
    const char* name;
    bool package;
  };
  const Case cases[] = {{"Tool.app", true}, {"Fake.app", false}, {"folder", false}, {"file", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Item item = make_item(detail::path_type(dir.file(c.name)), false);
    std::shared_ptr<Error> error;
    EXPECT_EQ(boost::any_cast<bool>(item->get_property(property_id::is_package, &error)), c.package);
    EXPECT_FALSE(boost::any_cast<bool>(item->get_property(property_id::is_mount_trigger, &error)));
    EXPECT_FALSE(error);
  }
  Item missing = make_item(detail::path_type(dir.file("Missing.app")), false);
  for (property_id id : {property_id::is_package, property_id::is_mount_trigger}) {
    std::shared_ptr<Error> error;
    // On a missing path these two give an empty value and ENOENT instead of false, so a caller
    // must check for emptiness before casting to bool.
    EXPECT_TRUE(missing->get_property(id, &error).empty());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "KV::SYSTEM");
    EXPECT_EQ(error->code, ENOENT);
  }
}

// An item that never got a path and derives none.
class PathlessItem final : public detail::POSIX {
 public:
  // Built directly because make_item throws on an empty path and would never hand out such an
  // item.
  PathlessItem() : detail::POSIX(detail::path_type(), false) {}
  int compare(const detail::Item*) const override { return -1; }
  bool exists() const override { return false; }
};

TEST_F(ItemTest, AnItemWithoutAPathCannotDeriveOne) {
  PathlessItem item;
  try {
    item.path();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "FS::Item empty path!");
  }
}

}  // namespace
}  // namespace KV::FS
