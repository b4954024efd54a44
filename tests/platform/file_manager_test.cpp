/*
 * Moves and copies real files in temporary folders, then checks both the returned code, 0 or an
 * errno value, and what is on disk afterwards. make_tree builds the source for the copy tests: one
 * compares a finished copy with its source, the other makes the copy fail in a different way per
 * case and looks for leftovers. The cases of the move and failure tables each start in a new
 * folder, so nothing one of them leaves can affect the next.
 */
#include "platform/file_manager.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace fm = platform::file_manager;

TEST(FileManager, MoveNeverReplaces) {
  struct Case {
    const char* name;
    const char* destination;  // "" for none; "file" or "folder" to put something there first
    int result;
  } cases[] = {
      {"to a free name", "", 0},
      {"onto a file", "file", EEXIST},
      {"onto a folder", "folder", EEXIST},
      {"onto a dangling link", "link", EEXIST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::TempDir dir;
    qmtest::write_file(dir.file("list.plist"), "old list");
    const std::string to = dir.file("list copy.plist");
    if (std::string(c.destination) == "file") qmtest::write_file(to, "earlier copy");
    if (std::string(c.destination) == "folder") fs::create_directory(to);
    // The target does not exist, so an existence check that follows links would take the name for
    // free. EEXIST is expected because the link itself occupies it.
    if (std::string(c.destination) == "link") fs::create_symlink("nowhere", to);
    EXPECT_EQ(fm::move_item(dir.file("list.plist"), to), c.result);
    if (c.result == 0) {
      EXPECT_FALSE(qmtest::path_exists(dir.file("list.plist")));
      EXPECT_EQ(qmtest::read_file(to), "old list");
    } else {
      EXPECT_EQ(qmtest::read_file(dir.file("list.plist")), "old list") << "the source stays";
      // Only this case has contents to compare; for the folder and the link, the result code and
      // the untouched source are the evidence.
      if (std::string(c.destination) == "file") {
        EXPECT_EQ(qmtest::read_file(to), "earlier copy");
      }
    }
  }
  qmtest::TempDir dir;
  EXPECT_EQ(fm::move_item(dir.file("missing"), dir.file("other")), ENOENT);
  fs::create_directories(dir.file("a/b"));
  EXPECT_EQ(fm::move_item(dir.file("a"), dir.file("c")), 0) << "folders move too";
  EXPECT_TRUE(fs::is_directory(dir.file("c/b")));
}

// A framework-like tree: a versioned folder, links to it, files of several modes.
void make_tree(const std::string& root) {
  fs::create_directories(root + "/Versions/A/Resources/en.lproj");
  // More than 128 KiB, so a copy loop that stopped after one block of that size or less would show
  // up when the contents are compared.
  qmtest::write_file(root + "/Versions/A/Lib", std::string(200000, 'L'));
  qmtest::write_file(root + "/Versions/A/Resources/Info.plist", "<plist/>");
  qmtest::write_file(root + "/Versions/A/Resources/en.lproj/Strings", "");
  fs::permissions(root + "/Versions/A/Lib", fs::perms(0755));
  fs::permissions(root + "/Versions/A/Resources/Info.plist", fs::perms(0444));
  // Set only after Strings is written: without write permission an ordinary user can no longer
  // create files in this folder. A copy meets the same order problem and has to fill the folder
  // before giving it this mode.
  fs::permissions(root + "/Versions/A/Resources/en.lproj", fs::perms(0555));
  fs::create_symlink("A", root + "/Versions/Current");
  // Resolves in two steps, Versions/Current to A and then A/Lib, so reading it in a copy works
  // only if both relative links were kept.
  fs::create_symlink("Versions/Current/Lib", root + "/Lib");
  fs::create_symlink("/nonexistent/target", root + "/Dangling");
  // Access time first, then modification time. They are set after the contents are written, since
  // a later write would move the modification time to now.
  struct timeval old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  utimes((root + "/Versions/A/Lib").c_str(), old_times);
}

TEST(FileManager, CopyKeepsLinksModesAndTimes) {
  qmtest::TempDir dir;
  make_tree(dir.file("AGL.framework"));
  fs::create_directory(dir.file("Frameworks"));
  ASSERT_EQ(fm::copy_item(dir.file("AGL.framework"), dir.file("Frameworks/AGL.framework")), 0);

  const std::string copy = dir.file("Frameworks/AGL.framework");
  EXPECT_EQ(qmtest::read_file(copy + "/Versions/A/Lib"), std::string(200000, 'L'));
  EXPECT_EQ(qmtest::read_file(copy + "/Lib"), std::string(200000, 'L')) << "through the copied links";
  // read_symlink returns the stored text without resolving it, so a link rewritten to an absolute
  // path fails here, and the dangling one can be compared too.
  EXPECT_EQ(fs::read_symlink(copy + "/Versions/Current"), "A");
  EXPECT_EQ(fs::read_symlink(copy + "/Lib"), "Versions/Current/Lib");
  EXPECT_EQ(fs::read_symlink(copy + "/Dangling"), "/nonexistent/target");
  struct Mode {
    const char* path;
    mode_t mode;
  } modes[] = {{"/Versions/A/Lib", 0755}, {"/Versions/A/Resources/Info.plist", 0444},
               {"/Versions/A/Resources/en.lproj", 0555}, {"/Versions/A/Resources/en.lproj/Strings", 0644}};
  for (const auto& m : modes) {
    struct stat original, copied;
    ASSERT_EQ(lstat((dir.file("AGL.framework") + m.path).c_str(), &original), 0);
    ASSERT_EQ(lstat((copy + m.path).c_str(), &copied), 0);
    // The whole st_mode is compared, file type bits included, and lstat keeps a link from passing
    // for the file it points to.
    EXPECT_EQ(copied.st_mode, original.st_mode) << m.path;
  }
  struct stat lib;
  ASSERT_EQ(stat((copy + "/Versions/A/Lib").c_str(), &lib), 0);
  EXPECT_EQ(lib.st_mtim.tv_sec, 1000000000);
}

TEST(FileManager, AFailedCopyLeavesNothingBehind) {
  struct Case {
    const char* name;
    // Runs after make_tree and before the copy, so it can spoil either the finished source or the
    // still free destination.
    void (*prepare)(const std::string& source, const std::string& destination);
    int result;
  } cases[] = {
      {"something at the destination",
       [](const std::string&, const std::string& destination) { qmtest::write_file(destination, "mine"); }, EEXIST},
      {"a pipe inside",
       [](const std::string& source, const std::string&) {
         ASSERT_EQ(mkfifo((source + "/Versions/A/Resources/pipe").c_str(), 0644), 0);
       },
       ENOTSUP},
      {"folders nested too deep",
       [](const std::string& source, const std::string&) {
         std::string deep = source + "/Versions/A";
         // 300 levels add only 600 characters, far below the 4096 bytes Linux allows for a path,
         // so creating them works and the expected error is about the nesting.
         for (int i = 0; i < 300; ++i) deep += "/d";
         fs::create_directories(deep);
       },
       ENAMETOOLONG},
      {"no source", [](const std::string& source, const std::string&) { fs::remove_all(source); }, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::TempDir dir;
    make_tree(dir.file("AGL.framework"));
    c.prepare(dir.file("AGL.framework"), dir.file("copy"));
    // True only for the case that puts a file there. Comparing with it afterwards catches both a
    // partial copy left behind and a cleanup that deletes what was there before.
    const bool had_destination = qmtest::path_exists(dir.file("copy"));
    EXPECT_EQ(fm::copy_item(dir.file("AGL.framework"), dir.file("copy")), c.result);
    EXPECT_EQ(qmtest::path_exists(dir.file("copy")), had_destination);
    if (had_destination) {
      EXPECT_EQ(qmtest::read_file(dir.file("copy")), "mine");
    }
  }
}

}  // namespace
