// Comparing two folder trees: equal copies, and each way in which two trees can differ.
#include "media/extensions/folder_comparison.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/sample_tree.h"
#include "tests/support/temp_dir.h"

namespace {

// A small tree with a file longer than one comparison block, a nested folder and a link.
void make_tree(const std::string& root) {
  // A failed assertion leaves make_tree but not the test that called it, which then goes on with
  // an incomplete tree.
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/folder").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/folder/empty").c_str(), 0755), 0);
  qmtest::write_file(root + "/folder/long", std::string(10000, 'l'));
  qmtest::write_file(root + "/.hidden", "hidden");
  qmtest::write_file(root + "/short", "short");
  // The target is relative, so the link in each tree leads to that tree's own folder.
  ASSERT_EQ(symlink("folder", (root + "/to-folder").c_str()), 0);
}

TEST(FolderComparison, TreesAndTheirDifferences) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;  // applied to the second tree
    bool equal;
  };
  // The changed byte keeps the long file at 10000 bytes, so its size cannot give the difference
  // away and the contents must be read to the end. The longer file, the extra entry and the
  // missing ones change a size or a count instead.
  const Case cases[] = {
      {"an unchanged copy", [](const std::string&) {}, true},
      {"a byte changed in the last block of a long file",
       [](const std::string& t) { qmtest::write_file(t + "/folder/long", std::string(9999, 'l') + 'x'); }, false},
      {"a file one byte longer", [](const std::string& t) { qmtest::write_file(t + "/short", "short!"); }, false},
      {"a hidden file more", [](const std::string& t) { qmtest::write_file(t + "/.more", ""); }, false},
      {"an empty folder missing", [](const std::string& t) { rmdir((t + "/folder/empty").c_str()); }, false},
      {"a folder where a file was",
       [](const std::string& t) {
         // The name stays the same in both trees, so only the kind of the entry tells them apart.
         unlink((t + "/short").c_str());
         mkdir((t + "/short").c_str(), 0755);
       },
       false},
      // Same count, same bytes in the same order, other names: another tree all the same.
      {"a file renamed",
       [](const std::string& t) { rename((t + "/short").c_str(), (t + "/shorter").c_str()); }, false},
      {"a link to an equal folder elsewhere",
       [](const std::string& t) {
         // The target is resolved from the folder that holds the link, so it leads from the second
         // tree into the first. The target texts differ, yet the trees count as equal: what a link
         // leads to is compared, not its text.
         unlink((t + "/to-folder").c_str());
         symlink("../first/folder", (t + "/to-folder").c_str());
       },
       true},
      {"a file missing", [](const std::string& t) { unlink((t + "/short").c_str()); }, false},
      // A link that leads nowhere is nothing to compare, even when both trees hold it.
      {"a dangling link in both",
       [](const std::string& t) {
         // The change receives only the second tree's path and reaches the first as its sibling,
         // which works because both lie in the same test folder.
         symlink("nowhere", (t + "/dangling").c_str());
         symlink("nowhere", (t + "/../first/dangling").c_str());
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::TempDir dir;
    make_tree(dir.file("first"));
    make_tree(dir.file("second"));
    c.change(dir.file("second"));
    EXPECT_EQ(KV::is_directory_equal_to_directory(dir.file("first"), dir.file("second")), c.equal);
    // Both orders are tried because a walk over one tree alone would miss what only the other
    // holds: the extra hidden file is in the second tree, the missing file only in the first.
    EXPECT_EQ(KV::is_directory_equal_to_directory(dir.file("second"), dir.file("first")), c.equal);
  }
}

TEST(FolderComparison, FoldersAgainstOtherThings) {
  qmtest::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("empty").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("also-empty").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("b").c_str(), 0755), 0);
  qmtest::write_file(dir.file("a/same"), "");
  qmtest::write_file(dir.file("b/same"), "");
  ASSERT_EQ(mkdir(dir.file("b/same-as-folder").c_str(), 0755), 0);
  qmtest::write_file(dir.file("file"), "");
  struct Case {
    const char* name;
    std::string first;
    std::string second;
    bool equal;
  };
  // Both paths must be folders, so even a file compared with itself is not equal. In the last case
  // every entry of the first folder has an equal in the second, and only the additional folder
  // makes the difference.
  const Case cases[] = {
      {"two empty folders", dir.file("empty"), dir.file("also-empty"), true},
      {"a folder and a file", dir.file("empty"), dir.file("file"), false},
      {"a file and a folder", dir.file("file"), dir.file("empty"), false},
      {"a file and itself", dir.file("file"), dir.file("file"), false},
      {"a missing folder", dir.file("missing"), dir.file("empty"), false},
      {"a folder with a file and one with a file and a folder", dir.file("a"), dir.file("b"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KV::is_directory_equal_to_directory(c.first, c.second), c.equal);
  }
}

TEST(FolderComparison, PipesAreReadWithoutWaitingForAWriter) {
  qmtest::TempDir dir;
  for (const char* tree : {"first", "second"}) {
    ASSERT_EQ(mkdir(dir.file(tree).c_str(), 0755), 0);
    // Opening a pipe for reading normally blocks until something opens it for writing. Nothing
    // does so here, so a plain blocking open would hang the test instead of failing it.
    ASSERT_EQ(mkfifo((dir.file(tree) + "/pipe").c_str(), 0644), 0);
  }
  EXPECT_TRUE(KV::is_directory_equal_to_directory(dir.file("first"), dir.file("second")));
}

TEST(FolderComparison, ACopyOfTheSampleTreeIsEqual) {
  QM_REQUIRE_PROGRAM("setfacl");
  qmtest::TempDir dir;
  qmtest::make_sample_tree(dir.file("sample"), {.foreign_owners = false, .sparse_size = 1ull << 20});
  // A dangling link makes trees unequal even when both hold it, so it has to go before the copy is
  // made.
  unlink(dir.file("sample/" + std::string(qmtest::sample_dangling_link)).c_str());
  // With -a, cp copies links as links and keeps modes and times, so relative links that stay
  // inside the sample lead to the copy's own files.
  qmtest::check_output({"cp", "-a", dir.file("sample"), dir.file("copy")});
  EXPECT_TRUE(KV::is_directory_equal_to_directory(dir.file("sample"), dir.file("copy")));
  // Changing one file afterwards shows that the equality above came from a comparison that does
  // notice this file.
  qmtest::write_file(dir.file("copy/" + std::string(qmtest::sample_composed_name)), "changed");
  EXPECT_FALSE(KV::is_directory_equal_to_directory(dir.file("sample"), dir.file("copy")));
}

}  // namespace
