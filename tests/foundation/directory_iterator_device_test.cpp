// Iteration over a tree with mount points inside, in a private mount namespace, against find.
#include "foundation/directory_iterator.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/descriptors.h"
#include "tests/support/environment.h"
#include "tests/support/forked_child.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = korvane::filesystem;
using fs::directory_options;
using fs::path;

// An empty path ends the loop, whether it marks the end or a failed step. A failed step has
// already been recorded by the check on ec.
std::vector<std::string> walk(const std::string& dir, int options) {
  std::vector<std::string> out;
  std::error_code ec;
  auto state = fs::ifilesystem::make_iterator_state(path(dir), options, ec);
  EXPECT_TRUE(state) << ec.message();
  if (!state) return out;
  for (;;) {
    int type;
    path p = state->increment(type, ec);
    EXPECT_FALSE(ec) << ec.message();
    if (p.empty()) break;
    out.push_back(p.string().str());
  }
  return out;
}

TEST(MountedTree, MountPointsAreHeldBackUnlessCrossed) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("find");
  qmtest::TempDir dir;
  const std::string root = dir.file("root");
  // Runs in a child process, so the mounts stay in its private namespace and disappear with it. A
  // failed ASSERT leaves only this lambda.
  auto in_child = [&] {
    ASSERT_TRUE(qmtest::enter_private_mount_namespace());
    for (std::string d : {root, root + "/a", root + "/a/vol one", root + "/b"})
      ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    qmtest::write_file(root + "/a/f", "x");
    // The mount has to come between creating the mount point and filling it. Made earlier, deeper
    // and g would lie on the outer file system, hidden under the tmpfs.
    ASSERT_EQ(mount("tmpfs", (root + "/a/vol one").c_str(), "tmpfs", 0, "size=4m"), 0) << strerror(errno);
    ASSERT_EQ(mkdir((root + "/a/vol one/deeper").c_str(), 0755), 0);
    qmtest::write_file(root + "/a/vol one/deeper/g", "x");
    qmtest::write_file(root + "/b/h", "x");

    int before = qmtest::open_descriptor_count();
    std::vector<std::string> held = walk(root, 0);
    // With -xdev, find still lists the mount point but nothing below it: a, a/f, a/vol one, b and
    // b/h. Crossing adds deeper and deeper/g. Multisets ignore the order but still notice an entry
    // reported twice.
    EXPECT_EQ(std::multiset<std::string>(held.begin(), held.end()),
              qmtest::line_set(qmtest::run({"find", root, "-xdev", "-mindepth", "1"}).out));
    std::vector<std::string> crossed = walk(root, directory_options::cross_mount_points);
    EXPECT_EQ(std::multiset<std::string>(crossed.begin(), crossed.end()),
              qmtest::line_set(qmtest::run({"find", root, "-mindepth", "1"}).out));

    // With post-order the held-back mount point comes again right after its first report.
    std::vector<std::string> post = walk(root, directory_options::post_order);
    auto at = std::find(post.begin(), post.end(), root + "/a/vol one");
    ASSERT_NE(at, post.end());
    // The next element is read below, so it has to exist first.
    ASSERT_NE(at + 1, post.end());
    EXPECT_EQ(*(at + 1), root + "/a/vol one");
    // Each walk destroyed its state on return, so the directories it had opened must be closed by
    // now.
    EXPECT_EQ(qmtest::open_descriptor_count(), before);
  };
  EXPECT_TRUE(qmtest::run_in_child(in_child)) << "the child reported failures (above)";
}

}  // namespace
