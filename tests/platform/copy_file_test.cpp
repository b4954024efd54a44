// The platform's recursive copy: its reports, the callback's answers, and what it keeps.
#include "platform/sys/copy_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sys/file_data.h"
#include "platform/unique_descriptor.h"
#include "tests/support/environment.h"
#include "tests/support/forked_child.h"
#include "tests/support/sample_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_name.h"
#include "tests/support/tree_compare.h"

namespace platform::sys {
namespace {

// With both nofollow flags set, a link at either end is treated as a link. A test that wants the
// source link followed takes copyfile_nofollow_src out again.
constexpr copyfile_flags_t kEverything = copyfile_acl | copyfile_stat | copyfile_xattr | copyfile_data |
                                         copyfile_recursive | copyfile_nofollow_src | copyfile_nofollow_dst;

// One call of the callback, kept so that a test can look at the order afterwards. The source
// folder itself has the empty string as its name, and error is 0 at every stage but copyfile_err.
struct Report {
  int what;
  int stage;
  std::string source;  // relative to the copy's source
  int error;
};

// Records every report and answers with what the test asks for.
struct Listener {
  // Cut off the front of each reported path by length alone, so it must be set before the copy
  // starts. A reported path shorter than this would make substr throw.
  std::string root;
  std::vector<Report> reports;
  // The default also continues at the error stage, so a failing entry is passed over and the copy
  // can still return 0. A test that wants the failure as the result must answer with
  // copyfile_quit.
  std::function<int(const Report&)> answer = [](const Report&) { return copyfile_continue; };

  // Static because the state takes a plain function; the listener comes back through the context
  // pointer that SetUp registers.
  static int callback(int what, int stage, copyfile_state*, const char* source, const char*, void* context) {
    auto* self = static_cast<Listener*>(context);
    // errno belongs to the entry only at the error stage. At other stages it may be left over from
    // an earlier call, so 0 is recorded instead.
    Report r{what, stage, std::string(source).substr(self->root.size()), stage == copyfile_err ? errno : 0};
    self->reports.push_back(r);
    return self->answer(r);
  }
};

struct StateFree {
  void operator()(copyfile_state* s) const { copyfile_state_free(s); }
};

// Gives each test a fresh source tree of five entries: the root, a file, a link to it, and a
// folder with one file inside. Copies made through copy() share one state and one listener, while
// tests that pass a null state run without a callback.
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

  // Reports of several copies within one test pile up in the same listener, as nothing clears the
  // list between calls.
  int copy(const std::string& to, copyfile_flags_t flags = kEverything) {
    return copyfile(source.c_str(), to.c_str(), state.get(), flags);
  }

  // Where each report stands in the list.
  size_t position(int what, int stage, const std::string& entry) const {
    // The first match wins, so after two copies this finds the earlier one's report. A missing
    // report fails the test without ending it, and the 0 returned then is no real position.
    for (size_t i = 0; i < listener.reports.size(); ++i)
      if (listener.reports[i].what == what && listener.reports[i].stage == stage && listener.reports[i].source == entry)
        return i;
    ADD_FAILURE() << "no report " << what << "/" << stage << " for '" << entry << "'";
    return 0;
  }

  qmtest::TempDir dir;
  std::string source;
  Listener listener;
  // Declared after the listener it points to, so it is destroyed before the listener.
  std::unique_ptr<copyfile_state, StateFree> state{copyfile_state_alloc()};
};

TEST_F(CopyFileTest, EveryEntryIsReportedAndFoldersFinishAfterTheirContents) {
  ASSERT_EQ(copy(dir.file("copy")), 0);
  EXPECT_EQ(qmtest::compare_trees(source, dir.file("copy")), std::vector<std::string>());
  // Three entries that are not folders give a start and a finish each, which makes 6; two folders
  // give a start and a cleanup finish each, which makes 4.
  EXPECT_EQ(listener.reports.size(), 10u);
  EXPECT_EQ(position(copyfile_recurse_dir, copyfile_start, ""), 0u);
  EXPECT_EQ(position(copyfile_recurse_dir_cleanup, copyfile_finish, ""), listener.reports.size() - 1);
  for (const char* entry : {"/file", "/link", "/sub/inner"})
    EXPECT_EQ(position(copyfile_recurse_file, copyfile_finish, entry), position(copyfile_recurse_file, copyfile_start, entry) + 1);
  EXPECT_LT(position(copyfile_recurse_dir, copyfile_start, "/sub"), position(copyfile_recurse_file, copyfile_start, "/sub/inner"));
  // Making an entry in a folder moves the folder's modification time, so a folder's own times can
  // only be settled once its contents are done.
  EXPECT_GT(position(copyfile_recurse_dir_cleanup, copyfile_finish, "/sub"),
            position(copyfile_recurse_file, copyfile_finish, "/sub/inner"));
}

TEST_F(CopyFileTest, AnswersAtTheStartSkipOrStop) {
  // Only the folder's own reports are answered with skip. Its contents have other names and would
  // be answered with continue, so they stay out only because the folder is never entered.
  listener.answer = [](const Report& r) { return r.source == "/sub" ? copyfile_skip : copyfile_continue; };
  ASSERT_EQ(copy(dir.file("skipped")), 0);
  struct stat status {};
  EXPECT_NE(lstat(dir.file("skipped/sub").c_str(), &status), 0);
  EXPECT_EQ(lstat(dir.file("skipped/file").c_str(), &status), 0);

  listener.answer = [](const Report& r) { return r.source == "/file" ? copyfile_quit : copyfile_continue; };
  EXPECT_EQ(copy(dir.file("stopped")), -1);
  // Quitting at a start gives ECANCELED, since no entry has failed; quitting at an error gives
  // that entry's own error, as the next test shows.
  EXPECT_EQ(errno, ECANCELED);
}

TEST_F(CopyFileTest, AFailureIsPassedOverOrEndsTheCopyWithItsError) {
  // A pipe is neither file, folder nor link, so it is the one entry in this tree that cannot be
  // copied.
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
  // The destination is named although nothing was made there.
  EXPECT_EQ(copyfile_state_destination(state.get()), dir.file("off/sub/pipe"));
  // Without a callback every failure ends the copy.
  EXPECT_EQ(copyfile(source.c_str(), dir.file("bare").c_str(), nullptr, kEverything), -1);
  EXPECT_EQ(errno, ENOTSUP);
}

TEST_F(CopyFileTest, AFolderIsNotCopiedIntoItself) {
  // The default answer would pass the failure over; quitting lets its error come back as the
  // copy's result.
  listener.answer = [](const Report& r) { return r.stage == copyfile_err ? copyfile_quit : copyfile_continue; };
  // A copy that made the new folder first and then walked into /sub would meet its own output
  // there and could go on without end.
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
  // lstat looks at the name itself, so a link left in place would show up as a link and not as the
  // file behind it.
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(qmtest::read_file(dir.file("target")), "file");
  // A link where a folder goes is a failure, and its target stays untouched.
  ASSERT_EQ(mkdir(dir.file("outside-folder").c_str(), 0755), 0);
  ASSERT_EQ(symlink(dir.file("outside-folder").c_str(), dir.file("folder-link").c_str()), 0);
  // Unlike a link in the way of a file, this one is not replaced. The null state means no
  // callback, so the failure ends the copy.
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
  // The folder stood there with 0700, so 0755 shows that a folder merged into takes the source's
  // mode too. The mask 07777 keeps the permission, set-id and sticky bits and drops the file type.
  EXPECT_EQ(status.st_mode & 07777, 0755u);
}

TEST_F(CopyFileTest, TheSourceItselfIsFollowedOnlyWithoutNofollow) {
  struct stat status {};
  ASSERT_EQ(copyfile((source + "/link").c_str(), dir.file("as-link").c_str(), nullptr, kEverything), 0);
  // The copied link still says "file", which names nothing in its new place, so stat would fail
  // here where lstat does not.
  ASSERT_EQ(lstat(dir.file("as-link").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  ASSERT_EQ(copyfile((source + "/link").c_str(), dir.file("as-file").c_str(), nullptr,
                     kEverything & ~copyfile_nofollow_src),
            0);
  ASSERT_EQ(lstat(dir.file("as-file").c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
}

TEST_F(CopyFileTest, WithoutRightsToTheOwnerSetIdBitsAreDropped) {
  // Root is needed twice: to make a source that the later copier does not own, and to be able to
  // change to another user.
  QM_REQUIRE_ROOT();
  ASSERT_EQ(chmod((source + "/file").c_str(), 06755), 0);
  // The unprivileged child has to create its copy in this folder.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  // Rights given up cannot be taken back, so this happens in a child and the test process stays
  // root for the tests that follow.
  EXPECT_TRUE(qmtest::run_in_child([&] {
    ASSERT_TRUE(qmtest::become_unprivileged());
    ASSERT_EQ(copyfile((source + "/file").c_str(), dir.file("mine").c_str(), nullptr, kEverything), 0);
    struct stat status {};
    ASSERT_EQ(stat(dir.file("mine").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, geteuid());
    // 06755 is set-user-id (04000) and set-group-id (02000) on top of 0755. The copy belongs to
    // whoever made it, so keeping those bits would let the program run with the copier's identity
    // instead of the first owner's.
    EXPECT_EQ(status.st_mode & 07777, 0755u);
  }));
}

TEST_F(CopyFileTest, WhatStandsInTheWayOfAFileIsReplacedOrRefused) {
  // 0640 and the 0606 of the longer file each have a bit that the other lacks, so a mode left in
  // place or a mix of both would be noticed.
  ASSERT_EQ(chmod((source + "/file").c_str(), 0640), 0);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> put;
    // 0 when the obstacle is replaced, otherwise the errno that the refused copy must leave.
    int result;
  };
  const Case cases[] = {
      // Longer than the source and with another mode: nothing of it may stay.
      {"a longer file", [](const std::string& at) { qmtest::write_file(at, "an older and much longer text"); chmod(at.c_str(), 0606); }, 0},
      {"a link", [&](const std::string& at) { ASSERT_EQ(symlink(dir.file("nowhere").c_str(), at.c_str()), 0); }, 0},
      {"a pipe", [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }, ENOTSUP},
      {"a folder", [](const std::string& at) { ASSERT_EQ(mkdir(at.c_str(), 0755), 0); }, ENOTSUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own path, so what one leaves behind cannot stand in the way of the next.
    const std::string at = dir.file(std::string("in-the-way-") + qmtest::test_name_of(c.what));
    c.put(at);
    const int rc = copyfile((source + "/file").c_str(), at.c_str(), nullptr, kEverything);
    if (c.result != 0) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, c.result);
      continue;
    }
    ASSERT_EQ(rc, 0) << std::strerror(errno);
    EXPECT_EQ(qmtest::compare_trees(source + "/file", at), std::vector<std::string>());
  }
  // The link in the way pointed at this missing name; a copy that wrote through the link would
  // have created it.
  EXPECT_FALSE(qmtest::path_exists(dir.file("nowhere")));
}

// A write by anyone but root takes set-id bits off a file: the copy sets them again after its
// data, also on a file in the way that had them already.
TEST_F(CopyFileTest, SetIdBitsSurviveTheWritesIntoAFileInTheWay) {
  QM_REQUIRE_ROOT();
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  EXPECT_TRUE(qmtest::run_in_child([&] {
    ASSERT_TRUE(qmtest::become_unprivileged());
    // The child makes both files itself, so it owns them: it may set their set-id bits, and the
    // copy has no change of owner that would cost them.
    qmtest::write_file(dir.file("tool"), "new tool");
    qmtest::write_file(dir.file("in-the-way"), "old tool");
    // The modes come after the contents, because the writes above would have taken the bits off
    // again.
    for (const char* name : {"tool", "in-the-way"}) ASSERT_EQ(chmod(dir.file(name).c_str(), 06755), 0);
    ASSERT_EQ(copyfile(dir.file("tool").c_str(), dir.file("in-the-way").c_str(), nullptr, kEverything), 0);
    struct stat status {};
    ASSERT_EQ(stat(dir.file("in-the-way").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 06755u);
    // Both texts are eight bytes long, so only the content can tell the new file from the old one.
    EXPECT_EQ(qmtest::read_file(dir.file("in-the-way")), "new tool");
  }));
}

// The copy's modes are the source's whatever the creator's mask takes away, and set-id bits
// survive the writes into the copy.
TEST_F(CopyFileTest, ModesAreTheSourcesUnderAnyMask) {
  // chmod ignores the mask, so the source gets these modes exactly. They hold the group and other
  // write bits that a mask removes at creation: under 022 a new file asked for with 0666 gets
  // 0644, under 077 it gets 0600.
  ASSERT_EQ(chmod((source + "/file").c_str(), 06775), 0);
  ASSERT_EQ(chmod((source + "/sub/inner").c_str(), 0666), 0);
  ASSERT_EQ(chmod((source + "/sub").c_str(), 0777), 0);
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    const mode_t before = umask(mask);
    // The number in the name is decimal, so mask 022 copies to masked-18 and mask 077 to
    // masked-63.
    const int rc = copy(dir.file("masked-" + std::to_string(mask)));
    // The mask belongs to the whole process. It is put back before the assertion below, which may
    // leave the test at once.
    umask(before);
    ASSERT_EQ(rc, 0) << std::strerror(errno);
    EXPECT_EQ(qmtest::compare_trees(source, dir.file("masked-" + std::to_string(mask))), std::vector<std::string>());
  }
}

// Sources laid out as data regions within a length; the copy's bytes and length must be the
// source's, and its holes stay holes.
struct DataLayout {
  const char* what;
  std::vector<std::pair<off_t, size_t>> data;  // offset and length of each written region
  // May lie beyond the last region; the rest is then a hole at the end.
  off_t size;
};

class FileDataTest : public ::testing::TestWithParam<DataLayout> {};

TEST_P(FileDataTest, TheCopyHasTheSourcesBytesLengthAndHoles) {
  const DataLayout& layout = GetParam();
  qmtest::TempDir dir;
  UniqueDescriptor in(open(dir.file("source").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_GE(in.get(), 0);
  for (const auto& [at, length] : layout.data) {
    // The letter depends on the offset, so data that lands in the wrong region shows: the regions
    // at 1 MiB and 20 MiB are filled with 'w' and 'y'.
    const std::string bytes(length, static_cast<char>('a' + at % 26));
    ASSERT_EQ(pwrite(in.get(), bytes.data(), bytes.size(), at), static_cast<ssize_t>(length));
  }
  // Adds the hole at the end by stretching the file without writing. Where the data already
  // reaches the full size this changes nothing.
  ASSERT_EQ(ftruncate(in.get(), layout.size), 0);
  UniqueDescriptor out(open(dir.file("copy").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_GE(out.get(), 0);
  struct stat a {}, b {};
  ASSERT_EQ(fstat(in.get(), &a), 0);
  std::error_code ec;
  ASSERT_TRUE(copy_file_data(in.get(), out.get(), a, ec)) << ec.message();
  ASSERT_EQ(fstat(out.get(), &b), 0);
  EXPECT_EQ(b.st_size, layout.size);
  EXPECT_EQ(qmtest::read_file(dir.file("copy")), qmtest::read_file(dir.file("source")));
  // Holes read as zeros, so the comparison above cannot tell them from written zeros; only the
  // allocated space can. st_blocks counts units of 512 bytes, so 16 allows 8 KiB of difference,
  // while 16 MiB of written zeros would take 32768.
  EXPECT_LE(b.st_blocks, a.st_blocks + 16);
}

// The 5 bytes beyond 2 MiB keep that length from being a round number, so its end has to be
// handled as a partial piece. gtest accepts only letters, digits and underscores in these names,
// hence the conversion of the descriptions.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FileDataTest,
    ::testing::Values(DataLayout{"empty", {}, 0}, DataLayout{"one small piece", {{0, 700}}, 700},
                      DataLayout{"larger than a copy step", {{0, (2 << 20) + 5}}, (2 << 20) + 5},
                      DataLayout{"holes between and after", {{1 << 20, 8192}, {20 << 20, 8192}}, 32 << 20},
                      DataLayout{"a hole first, data last", {{4 << 20, 100}}, (4 << 20) + 100},
                      DataLayout{"nothing but a hole", {}, 16 << 20}),
    [](const ::testing::TestParamInfo<DataLayout>& info) { return qmtest::test_name_of(info.param.what); });

// A source whose status is older than its content: the copy ends where the file ends now, within
// the length the status gave, and never reaches past the source's data with zeros.
TEST(FileDataChangeTest, ACopyEndsWhereTheSourceEndsWithinTheLengthItWasGiven) {
  qmtest::TempDir dir;
  struct Case {
    const char* what;
    off_t told;   // the length in the status the copy is given
    off_t real;   // the file's length
    off_t holes;  // where its one hole begins (the real length: none)
    off_t copied;
  };
  // The copied length is the smaller of told and real: 3000 of 4096 and 3000, 4000 of 4000 and
  // 10000, 1 MiB of 32 MiB and 1 MiB.
  const Case cases[] = {
      {"shrank", 4096, 3000, 3000, 3000},
      {"grew", 4000, 10000, 10000, 4000},
      {"shrank, with a hole", 32 << 20, 1 << 20, 8192, 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = qmtest::test_name_of(c.what);
    UniqueDescriptor in(open(dir.file(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    const std::string bytes(static_cast<size_t>(c.holes), 'x');
    ASSERT_EQ(pwrite(in.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    // Only the last case grows here, from 8192 bytes of data to 1 MiB; in the others the data
    // already has the real length.
    ASSERT_EQ(ftruncate(in.get(), c.real), 0);
    struct stat told {};
    ASSERT_EQ(fstat(in.get(), &told), 0);
    // Only the length is made stale; the other fields still describe the file as it is.
    told.st_size = c.told;
    UniqueDescriptor out(open(dir.file(name + ".copy").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    std::error_code ec;
    ASSERT_TRUE(copy_file_data(in.get(), out.get(), told, ec)) << ec.message();
    // In the case with a hole the expected bytes include the hole's zeros up to 1 MiB, but none of
    // the further 31 MiB that the status promised.
    EXPECT_EQ(qmtest::read_file(dir.file(name + ".copy")), qmtest::read_file(dir.file(name)).substr(0, c.copied));
  }
}

}  // namespace
}  // namespace platform::sys
