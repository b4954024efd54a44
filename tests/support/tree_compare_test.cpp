// The tree comparison: a tree equals its `cp -a` copy, and each kind of change shows as its line.
#include "tests/support/tree_compare.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/sample_tree.h"
#include "tests/support/temp_dir.h"

namespace qmtest {
namespace {

// Looks for a part of a line, so expectations can leave out temporary paths and digest values.
bool mentions(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TEST(TreeCompare, ATreeEqualsItsCopyAndEachChangeIsNamed) {
  QM_REQUIRE_PROGRAM("cp");
  TempDir dir;
  std::string a = dir.file("a");
  std::string b = dir.file("b");
  make_sample_tree(a, {.foreign_owners = false, .sparse_size = 1 << 20});
  check_output({"cp", "-a", "--no-dereference", a, b});
  // The untouched copy must compare equal first; otherwise a line found below might not come from
  // the change under test.
  EXPECT_EQ(compare_trees(a, b), std::vector<std::string>());

  // A change to b and a part of the line it must produce.
  struct Change {
    const char* name;
    std::function<void()> make;
    const char* line;
  };
  // The changes are made in this order to the same copy and are not undone, so later comparisons
  // also list the earlier differences.
  const Change changes[] = {
      {"mode", [&] { chmod((b + "/Tool.app/Contents/PkgInfo").c_str(), 0600); }, "Tool.app/Contents/PkgInfo: mode 644 vs 600"},
      {"content", [&] { write_file(b + "/deep/a/b/c/d/leaf", "LEAF"); }, "deep/a/b/c/d/leaf: content digest"},
      {"attribute", [&] { lremovexattr((b + "/Tool.app/Contents/Info.plist").c_str(), "user.note"); },
       "attribute user.note only in"},
      {"link target", [&] {
         // symlink fails if the path already exists, so the old link has to go first.
         unlink((b + "/links/to-file").c_str());
         symlink("elsewhere", (b + "/links/to-file").c_str());
       }, "links/to-file: link target"},
      {"extra entry", [&] { write_file(b + "/extra", ""); }, "extra: only in"},
      {"time", [&] { set_sample_times(b + "/names", 1); }, "names: modification time"},
  };
  // The check is that the expected line is among those returned, not that it is the only one. The
  // trace names the change in a failure message.
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    c.make();
    std::vector<std::string> lines = compare_trees(a, b);
    EXPECT_TRUE(mentions(lines, c.line)) << testing::PrintToString(lines);
  }
}

}  // namespace
}  // namespace qmtest
