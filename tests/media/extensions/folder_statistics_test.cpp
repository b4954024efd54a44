// Folder statistics: item counts and tree sizes against a Python walk of the same tree, the size
// on disk of sparse files and resource forks, and paths that cannot be counted.
#include "media/extensions/folder_statistics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/environment.h"
#include "tests/support/python.h"
#include "tests/support/sample_tree.h"
#include "tests/support/forked_child.h"
#include "tests/support/temp_dir.h"

namespace {

// What the statistics are: the entries directly in a folder, and over every path of the tree
// that is not a folder (links not followed), its fork sizes: a Linux file's one fork, its data.
// Each record is a path; each answer "count\x1flogical\x1fphysical", count "none" where the path
// is no folder.
constexpr const char* kPythonWalk = R"(
import os, stat, sys
def forks(p):
    st = os.lstat(p)
    return st.st_size, st.st_blocks * 512
def physical(f, bs):
    logical, allocated = f
    return allocated if allocated >= logical else -(-logical // bs) * bs
for line in sys.stdin:
    start = os.path.realpath(line.rstrip('\n'))
    bs = os.statvfs(start).f_frsize or 4096
    if os.path.isdir(start):
        count = str(len(os.listdir(start)))
        files = []
        for top, dirs, names in os.walk(start):
            files += [os.path.join(top, n) for n in dirs + names
                      if not stat.S_ISDIR(os.lstat(os.path.join(top, n)).st_mode)]
    else:
        count, files = 'none', [start]
    sizes = [forks(p) for p in files]
    print(count, sum(f[0] for f in sizes), sum(physical(f, bs) for f in sizes), sep='\x1f')
)";

// The sample tree (a package, links of every kind, a hidden file, a sparse file, names outside
// ASCII) with hard links, hidden folders, a "._" companion and a pipe added.
std::string make_counted_tree(const qmtest::TempDir& dir) {
  const std::string root = dir.file("tree");
  qmtest::make_sample_tree(root, {.foreign_owners = false, .sparse_size = 1ull << 20});
  auto at = [&](const std::string& name) { return root + "/" + name; };
  EXPECT_EQ(mkdir(at(".hidden-folder").c_str(), 0755), 0);
  qmtest::write_file(at(".hidden-folder/.inside"), std::string(5000, 'h'));
  qmtest::write_file(at("shared"), std::string(3000, 's'));
  EXPECT_EQ(link(at("shared").c_str(), at(".hidden-folder/shared-again").c_str()), 0);
  EXPECT_EQ(link(at("shared").c_str(), at("Tool.app/Contents/shared-inside").c_str()), 0);
  qmtest::write_file(at("document"), "the document");
  qmtest::write_file(at("._document"), std::string(4096, 'a'));
  EXPECT_EQ(mkfifo(at("links/pipe").c_str(), 0644), 0);
  return root;
}

TEST(FolderStatistics, CountsAndSizesMatchAPythonWalk) {
  QM_REQUIRE_PROGRAM("setfacl");
  qmtest::TempDir dir;
  const std::string root = make_counted_tree(dir);
  const std::vector<std::string> paths = {
      root,
      root + "/Tool.app",
      root + "/Tool.app/Contents/Frameworks/Kit.framework",
      root + "/links",
      root + "/links/to-folder",  // a link to a folder: the folder's statistics
      root + "/.hidden-folder",
      root + "/empty-folder",
      root + "/names",
      root + "/" + qmtest::sample_sparse_file,
      root + "/document",
      root + "/links/to-file",
  };
  const std::vector<std::string> expected = qmtest::python_lines(kPythonWalk, paths);
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    std::optional<uint32_t> count = KV::item_count_for_directory(paths[i]);
    const std::string answer = (count ? std::to_string(*count) : "none") + "\x1f" +
                               std::to_string(KV::logical_size_of_directory(paths[i])) + "\x1f" +
                               std::to_string(KV::physical_size_of_directory(paths[i]));
    EXPECT_EQ(answer, expected[i]);
  }
}

TEST(FolderStatistics, PathsThatCannotBeCounted) {
  qmtest::TempDir dir;
  qmtest::write_file(dir.file("file"), "12345");
  ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"missing", dir.file("missing")},
      {"dangling link", dir.file("dangling")},
      {"below a file", dir.file("file/inside")},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KV::item_count_for_directory(c.path), std::nullopt);
    errno = 0;
    EXPECT_EQ(KV::logical_size_of_directory(c.path), 0u);
    EXPECT_NE(errno, 0);
    errno = 0;
    EXPECT_EQ(KV::physical_size_of_directory(c.path), 0u);
    EXPECT_NE(errno, 0);
  }
  // A file has a size but no items.
  EXPECT_EQ(KV::item_count_for_directory(dir.file("file")), std::nullopt);
  EXPECT_EQ(KV::logical_size_of_directory(dir.file("file")), 5u);
}

// Root reads every folder, so the counting runs as the unprivileged account.
TEST(FolderStatistics, AFolderThatMayNotBeReadCountsNothing) {
  qmtest::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("closed").c_str(), 0755), 0);
  qmtest::write_file(dir.file("closed/inside"), std::string(100, 'x'));
  qmtest::write_file(dir.file("open"), std::string(10, 'x'));
  ASSERT_EQ(chmod(dir.file("closed").c_str(), 0), 0);
  EXPECT_TRUE(qmtest::run_in_child([&] {
    ASSERT_TRUE(qmtest::become_unprivileged());
    EXPECT_EQ(KV::item_count_for_directory(dir.file("closed")), std::nullopt);
    EXPECT_EQ(KV::item_count_for_directory(dir.path()), 2u);
    EXPECT_EQ(KV::logical_size_of_directory(dir.path()), 10u);
  }));
  chmod(dir.file("closed").c_str(), 0755);
}

TEST(FolderStatistics, PhysicalSizeOfForks) {
  struct Case {
    const char* name;
    platform::sys::fork_sizes forks;
    uint64_t block_size;
    uint64_t physical;
  };
  const Case cases[] = {
      {"allocation covers both forks", {5, 4096, 300, 300}, 4096, 4396},
      {"a sparse or compressed file: its length in whole blocks", {10000, 4096, 0, 0}, 4096, 12288},
      {"with a resource fork the sum is rounded again", {10000, 4096, 100, 100}, 4096, 16384},
      {"a resource fork larger than its allocation", {4096, 4096, 5000, 0}, 4096, 12288},
      {"data with nothing allocated", {8192, 0, 0, 0}, 4096, 8192},
      {"a volume that does not tell its block size", {1, 0, 0, 0}, 0, 4096},
      {"blocks of 512 bytes", {1000, 0, 0, 0}, 512, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KV::physical_size_of_forks(c.forks, c.block_size), c.physical);
  }
}

}  // namespace
