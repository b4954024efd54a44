// The platform's recursive copy: its reports, the callback's answers, and what it keeps.
#include "platform/sys/copy_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sys/file_data.h"
#include "tests/support/environment.h"
#include "tests/support/forked_child.h"
#include "tests/support/sample_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_compare.h"

namespace platform::sys {
namespace {

constexpr copyfile_flags_t kEverything = copyfile_acl | copyfile_stat | copyfile_xattr | copyfile_data |
                                         copyfile_recursive | copyfile_nofollow_src | copyfile_nofollow_dst;

struct Report {
  int what;
  int stage;
  std::string source;  // relative to the copy's source
  int error;
};

// Records every report and answers with what the test asks for.
struct Listener {
  std::string root;
  std::vector<Report> reports;
  std::function<int(const Report&)> answer = [](const Report&) { return copyfile_continue; };

  static int callback(int what, int stage, copyfile_state*, const char* source, const char*, void* context) {
    auto* self = static_cast<Listener*>(context);
    Report r{what, stage, std::string(source).substr(self->root.size()), stage == copyfile_err ? errno : 0};
    self->reports.push_back(r);
    return self->answer(r);
  }
};

struct StateFree {
  void operator()(copyfile_state* s) const { copyfile_state_free(s); }
};

class CopyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source = dir.file("source");
    ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((source + "/sub").c_str(), 0750), 0);
    qmtest::write_file(source + "/file", "file");
    qmtest::write_file(source + "/sub/inner", "inner");
    ASSERT_EQ(symlink("file", (source + "/link").c_str()), 0);
    // Times that reading the tree does not move.
    for (const char* entry : {"/file", "/sub/inner", "/link", "/sub", ""}) qmtest::set_sample_times(source + entry, 1600000000);
    listener.root = source;
    copyfile_state_set_status_callback(state.get(), &Listener::callback, &listener);
  }

  int copy(const std::string& to, copyfile_flags_t flags = kEverything) {
    return copyfile(source.c_str(), to.c_str(), state.get(), flags);
  }

  // Where each report stands in the list.
  size_t position(int what, int stage, const std::string& entry) const {
    for (size_t i = 0; i < listener.reports.size(); ++i)
      if (listener.reports[i].what == what && listener.reports[i].stage == stage && listener.reports[i].source == entry)
        return i;
    ADD_FAILURE() << "no report " << what << "/" << stage << " for '" << entry << "'";
    return 0;
  }

  qmtest::TempDir dir;
  std::string source;
  Listener listener;
  std::unique_ptr<copyfile_state, StateFree> state{copyfile_state_alloc()};
};

TEST_F(CopyFileTest, EveryEntryIsReportedAndFoldersFinishAfterTheirContents) {
  ASSERT_EQ(copy(dir.file("copy")), 0);
  EXPECT_EQ(qmtest::compare_trees(source, dir.file("copy")), std::vector<std::string>());
  EXPECT_EQ(listener.reports.size(), 10u);
  EXPECT_EQ(position(copyfile_recurse_dir, copyfile_start, ""), 0u);
  EXPECT_EQ(position(copyfile_recurse_dir_cleanup, copyfile_finish, ""), listener.reports.size() - 1);
  for (const char* entry : {"/file", "/link", "/sub/inner"})
    EXPECT_EQ(position(copyfile_recurse_file, copyfile_finish, entry), position(copyfile_recurse_file, copyfile_start, entry) + 1);
  EXPECT_LT(position(copyfile_recurse_dir, copyfile_start, "/sub"), position(copyfile_recurse_file, copyfile_start, "/sub/inner"));
  EXPECT_GT(position(copyfile_recurse_dir_cleanup, copyfile_finish, "/sub"),
            position(copyfile_recurse_file, copyfile_finish, "/sub/inner"));
}

TEST_F(CopyFileTest, AnswersAtTheStartSkipOrStop) {
  listener.answer = [](const Report& r) { return r.source == "/sub" ? copyfile_skip : copyfile_continue; };
  ASSERT_EQ(copy(dir.file("skipped")), 0);
  struct stat status {};
  EXPECT_NE(lstat(dir.file("skipped/sub").c_str(), &status), 0);
  EXPECT_EQ(lstat(dir.file("skipped/file").c_str(), &status), 0);

  listener.answer = [](const Report& r) { return r.source == "/file" ? copyfile_quit : copyfile_continue; };
  EXPECT_EQ(copy(dir.file("stopped")), -1);
  EXPECT_EQ(errno, ECANCELED);
}

TEST_F(CopyFileTest, AFailureIsPassedOverOrEndsTheCopyWithItsError) {
  ASSERT_EQ(mkfifo((source + "/sub/pipe").c_str(), 0644), 0);
  // Passed over: the rest is copied.
  ASSERT_EQ(copy(dir.file("on")), 0);
  EXPECT_EQ(listener.reports[position(copyfile_recurse_file, copyfile_err, "/sub/pipe")].error, ENOTSUP);
  EXPECT_EQ(qmtest::read_file(dir.file("on/sub/inner")), "inner");
  struct stat status {};
  EXPECT_NE(lstat(dir.file("on/sub/pipe").c_str(), &status), 0);
  // Ended: the copy fails with the entry's error, and the state names the entry.
  listener.answer = [](const Report& r) { return r.stage == copyfile_err ? copyfile_quit : copyfile_continue; };
  EXPECT_EQ(copy(dir.file("off")), -1);
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_EQ(copyfile_state_source(state.get()), source + "/sub/pipe");
  EXPECT_EQ(copyfile_state_destination(state.get()), dir.file("off/sub/pipe"));
  // Without a callback every failure ends the copy.
  EXPECT_EQ(copyfile(source.c_str(), dir.file("bare").c_str(), nullptr, kEverything), -1);
  EXPECT_EQ(errno, ENOTSUP);
}

TEST_F(CopyFileTest, AFolderIsNotCopiedIntoItself) {
  listener.answer = [](const Report& r) { return r.stage == copyfile_err ? copyfile_quit : copyfile_continue; };
  EXPECT_EQ(copy(source + "/sub/again"), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(CopyFileTest, DestinationLinksAreReplacedNeverFollowed) {
  qmtest::write_file(dir.file("outside"), "outside");
  ASSERT_EQ(symlink(dir.file("outside").c_str(), dir.file("target").c_str()), 0);
  ASSERT_EQ(copyfile((source + "/file").c_str(), dir.file("target").c_str(), nullptr, kEverything), 0);
  EXPECT_EQ(qmtest::read_file(dir.file("outside")), "outside");
  struct stat status {};
  ASSERT_EQ(lstat(dir.file("target").c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(qmtest::read_file(dir.file("target")), "file");
  // A link where a folder goes is a failure, and its target stays untouched.
  ASSERT_EQ(mkdir(dir.file("outside-folder").c_str(), 0755), 0);
  ASSERT_EQ(symlink(dir.file("outside-folder").c_str(), dir.file("folder-link").c_str()), 0);
  EXPECT_EQ(copyfile(source.c_str(), dir.file("folder-link").c_str(), nullptr, kEverything), -1);
  EXPECT_NE(lstat(dir.file("outside-folder/file").c_str(), &status), 0);
}

TEST_F(CopyFileTest, FoldersMergeIntoExistingOnes) {
  ASSERT_EQ(mkdir(dir.file("merge").c_str(), 0700), 0);
  qmtest::write_file(dir.file("merge/already"), "there");
  ASSERT_EQ(copy(dir.file("merge")), 0);
  EXPECT_EQ(qmtest::read_file(dir.file("merge/already")), "there");
  EXPECT_EQ(qmtest::read_file(dir.file("merge/sub/inner")), "inner");
  struct stat status {};
  ASSERT_EQ(stat(dir.file("merge").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
}

TEST_F(CopyFileTest, TheSourceItselfIsFollowedOnlyWithoutNofollow) {
  struct stat status {};
  ASSERT_EQ(copyfile((source + "/link").c_str(), dir.file("as-link").c_str(), nullptr, kEverything), 0);
  ASSERT_EQ(lstat(dir.file("as-link").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  ASSERT_EQ(copyfile((source + "/link").c_str(), dir.file("as-file").c_str(), nullptr,
                     kEverything & ~copyfile_nofollow_src),
            0);
  ASSERT_EQ(lstat(dir.file("as-file").c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
}

TEST_F(CopyFileTest, WithoutRightsToTheOwnerSetIdBitsAreDropped) {
  QM_REQUIRE_ROOT();
  ASSERT_EQ(chmod((source + "/file").c_str(), 06755), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  EXPECT_TRUE(qmtest::run_in_child([&] {
    ASSERT_TRUE(qmtest::become_unprivileged());
    ASSERT_EQ(copyfile((source + "/file").c_str(), dir.file("mine").c_str(), nullptr, kEverything), 0);
    struct stat status {};
    ASSERT_EQ(stat(dir.file("mine").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, geteuid());
    EXPECT_EQ(status.st_mode & 07777, 0755u);
  }));
}

TEST(FileDataTest, HolesStayHoles) {
  qmtest::TempDir dir;
  std::string from = dir.file("sparse");
  int in = open(from.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(in, 0);
  const off_t size = 32 << 20;
  std::string block(8192, 'd');
  for (off_t at : {off_t{1} << 20, off_t{20} << 20}) ASSERT_EQ(pwrite(in, block.data(), block.size(), at), 8192);
  ASSERT_EQ(ftruncate(in, size), 0);
  int out = open(dir.file("copy").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  std::error_code ec;
  ASSERT_TRUE(copy_file_data(in, out, ec)) << ec.message();
  struct stat a {}, b {};
  ASSERT_EQ(fstat(in, &a), 0);
  ASSERT_EQ(fstat(out, &b), 0);
  EXPECT_EQ(b.st_size, size);
  EXPECT_LE(b.st_blocks, a.st_blocks + 16);
  EXPECT_LT(b.st_blocks * 512, size / 8);
  // Data where the source has data, and the same bytes.
  for (off_t at : {off_t{1} << 20, off_t{20} << 20}) {
    std::string read_back(block.size(), '\0');
    ASSERT_EQ(pread(out, read_back.data(), read_back.size(), at), 8192);
    EXPECT_EQ(read_back, block);
  }
  EXPECT_EQ(lseek(out, 0, SEEK_DATA), lseek(in, 0, SEEK_DATA));
  close(in);
  close(out);
}

}  // namespace
}  // namespace platform::sys
