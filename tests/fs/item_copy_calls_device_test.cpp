// What the recursive copy asks of the file systems per entry, against cp -a on the same trees:
// on a volume served by FUSE (the finished recovery volume behind guestmount) every such call is
// a round trip into the server, so a copy that asks more per file is slower by that much.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/item_copy.h"
#include "platform/sys/copy_file.h"
#include "platform/unique_descriptor.h"
#include "tests/fs/item_test_support.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/sample_tree.h"
#include "tests/support/scratch_volume.h"
#include "tests/support/system_calls.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_compare.h"

namespace KV::FS {
namespace {

// Set for the run of this test program that the test makes under strace: that run copies the
// first into the second and does nothing else.
constexpr const char* kCopyFrom = "QUILLMORE_TEST_COUNTED_COPY_FROM";
constexpr const char* kCopyTo = "QUILLMORE_TEST_COUNTED_COPY_TO";

// `parts` folders as a bundle holds them: each with ten files of a few kilobytes (one with an
// attribute of its own, one with file-manager information, one executable), a folder with two
// more, and a link.
void make_bundle_parts(const std::string& root, int parts) {
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  const std::string finder_info("APPLquil\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 32);
  for (int part = 0; part < parts; ++part) {
    const std::string folder = root + "/part-" + std::to_string(part);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((folder + "/sub").c_str(), 0755), 0);
    for (int i = 0; i < 10; ++i)
      qmtest::write_file(folder + "/file-" + std::to_string(i), std::string(700 * (i + 1), static_cast<char>('a' + i)));
    for (int i = 0; i < 2; ++i) qmtest::write_file(folder + "/sub/inner-" + std::to_string(i), "inner");
    ASSERT_EQ(setxattr((folder + "/file-0").c_str(), "user.origin", "bundle", 6, 0), 0);
    ASSERT_EQ(setxattr((folder + "/file-1").c_str(), "user.com.apple.FinderInfo", finder_info.data(), 32, 0), 0);
    ASSERT_EQ(chmod((folder + "/file-2").c_str(), 0755), 0);
    ASSERT_EQ(symlink("file-3", (folder + "/link").c_str()), 0);
    // Times that reading the tree does not move, so that the two copies can be compared.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
      qmtest::set_sample_times(entry.path(), 1600000000);
    qmtest::set_sample_times(folder, 1600000000);
  }
}

// The copy as the injection makes it: the source open as a folder, the copy made by name in its
// open folder.
int copy_as_the_injection(const std::string& from, const std::string& to) {
  const std::filesystem::path target(to);
  platform::UniqueDescriptor source(open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  platform::UniqueDescriptor folder(open(target.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (source.get() < 0 || folder.get() < 0) return errno;
  return CopyAt({source.get(), ".", from}, {folder.get(), target.filename(), to}, test_support::tool_copy_options,
                nullptr);
}

// This test program, run to copy `from` into `to` and nothing else, under strace.
qmtest::SystemCallCounts count_our_copy(const std::string& from, const std::string& to) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  qmtest::CommandOptions options;
  options.env = {std::string(kCopyFrom) + "=" + from, std::string(kCopyTo) + "=" + to};
  return qmtest::count_system_calls({std::filesystem::read_symlink("/proc/self/exe"),
                                     std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
                                    options);
}

// Each program copies a tree of one part and one of four: what it does once (its start, the top
// folder) drops out of the difference, which is what three parts cost.
TEST(ItemCopyCalls, PerEntryTheCopyAsksTheFileSystemsNoMoreThanCp) {
  if (const char* from = std::getenv(kCopyFrom)) {
    EXPECT_EQ(copy_as_the_injection(from, std::getenv(kCopyTo)), 0);
    return;
  }
  QM_REQUIRE_ROOT();
  for (const char* program : {"strace", "cp", "mkfs.ext4"}) QM_REQUIRE_PROGRAM(program);
  qmtest::ScratchVolume source("ext4", 64ull << 20), destination("ext4", 64ull << 20);
  ASSERT_TRUE(source.ok() && destination.ok());
  make_bundle_parts(source.file("one"), 1);
  make_bundle_parts(source.file("four"), 4);

  const qmtest::SystemCallCounts ours_one = count_our_copy(source.file("one"), destination.file("ours-one"));
  const qmtest::SystemCallCounts ours_four = count_our_copy(source.file("four"), destination.file("ours-four"));
  const qmtest::SystemCallCounts cp_one =
      qmtest::count_system_calls({"cp", "-a", source.file("one"), destination.file("cp-one")});
  const qmtest::SystemCallCounts cp_four =
      qmtest::count_system_calls({"cp", "-a", source.file("four"), destination.file("cp-four")});
  // The copies are the same: a copy that leaves work out would ask less.
  ASSERT_EQ(qmtest::compare_trees(destination.file("cp-four"), destination.file("ours-four")), std::vector<std::string>());

  std::map<std::string, long> ours, theirs;
  std::string table = "calls for three parts (ours, cp -a's):";
  for (const qmtest::FileSystemCallKind& kind : qmtest::file_system_call_kinds()) {
    ours[kind.name] = qmtest::calls_of_kind(ours_four, kind) - qmtest::calls_of_kind(ours_one, kind);
    theirs[kind.name] = qmtest::calls_of_kind(cp_four, kind) - qmtest::calls_of_kind(cp_one, kind);
    table += " " + kind.name + " " + std::to_string(ours[kind.name]) + "/" + std::to_string(theirs[kind.name]);
  }
  SCOPED_TRACE(table);
  long ours_total = 0, theirs_total = 0;
  for (const auto& [kind, count] : ours) {
    ours_total += count;
    theirs_total += theirs[kind];
    if (kind == "open" || kind == "mode" || kind == "xattr") continue;
    EXPECT_LE(count, theirs[kind]) << kind;
  }
  EXPECT_LE(ours_total, theirs_total);
  // cp -a fills a folder of the copy by its path; the copy opens it, so that nothing below it is
  // reached by a path.
  constexpr long kCopiedFolders = 3 * 2;
  EXPECT_LE(ours["open"], theirs["open"] + kCopiedFolders);
  // cp -a sets a mode as an access-control list where the file system keeps those lists.
  EXPECT_LE(ours["mode"] + ours["xattr"], theirs["mode"] + theirs["xattr"]);
}

}  // namespace
}  // namespace KV::FS
