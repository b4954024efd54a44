// File-system operations against independent oracles: stat, realpath, findmnt, mountpoint, getent.
#include "foundation/filesystem_operations.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/forked_child.h"
#include "tests/support/socket_file.h"
#include "tests/support/stat_time.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = korvane::filesystem;
using fs::file_status;
using fs::file_type;
using fs::path;

// The mark of a time that was not filled in. It is the lowest int64_t, so that a true time of 0,
// the epoch, is not mistaken for it.
constexpr int64_t kNotFilled = std::numeric_limits<int64_t>::min();

// Checks that nothing but the type was set. The identities keep their kinds with an id of -1, and
// permissions hold 0xFFFF, which no real file yields because real ones are cut to 12 bits. Size
// has no such mark: 0 may also be an empty file.
void expect_not_filled(const file_status& st) {
  EXPECT_EQ(st.owner.kind, fs::identity_kind::user);
  EXPECT_EQ(st.owner.id, -1);
  EXPECT_EQ(st.group.kind, fs::identity_kind::group);
  EXPECT_EQ(st.group.id, -1);
  EXPECT_EQ(st.modification_time, kNotFilled);
  EXPECT_EQ(st.change_time, kNotFilled);
  EXPECT_EQ(st.access_time, kNotFilled);
  EXPECT_EQ(st.birth_time, kNotFilled);
  EXPECT_EQ(st.size, 0u);
  EXPECT_EQ(st.permissions, 0xFFFF);
}

TEST(FileType, FromModeBits) {
  const std::map<unsigned, file_type> expected = {
      {1, file_type::fifo},   {2, file_type::character}, {4, file_type::directory},
      {6, file_type::block},  {8, file_type::regular},   {10, file_type::symlink},
      {12, file_type::socket},
  };
  // The type sits above the 12 permission bits: 8 << 12 | 0644 is 0100644, a regular file. Values
  // without a type, such as 0 or 3, give unknown, and 16 goes past the four type bits, where
  // nothing may be taken for a known type.
  for (unsigned bits = 0; bits <= 16; ++bits) {
    SCOPED_TRACE(bits);
    auto it = expected.find(bits);
    EXPECT_EQ(fs::file_type_of_mode(bits << 12 | 0644),
              it == expected.end() ? file_type::unknown : it->second);
  }
}

// Builds a fresh tree for each test with one entry of each kind that needs no privileges, plus a
// link that works and one that dangles. The link targets are relative, so they resolve from the
// folder that holds the links.
class FileSystemTree : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.file("file");
    qmtest::write_file(file_, "twelve bytes");
    // Access time first, then modification time. They are set after the write, which would
    // otherwise replace the modification time, and their nanoseconds do not end in zeros, so that
    // the conversion to microseconds is visible.
    const timespec times[2] = {{1000000000, 123456789}, {1234567890, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
    // Includes the set-user-ID bit, to show that more than the nine rwx bits is reported. It has
    // to follow the write, since a write by an unprivileged process clears that bit.
    ASSERT_EQ(chmod(file_.c_str(), 04751), 0);
    ASSERT_EQ(mkdir(dir_.file("dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink("file", dir_.file("link").c_str()), 0);
    ASSERT_EQ(symlink("missing", dir_.file("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0600), 0);
    qmtest::make_socket_file(dir_.file("sock"));
  }

  qmtest::TempDir dir_;
  std::string file_;
};

TEST_F(FileSystemTree, StatusTypes) {
  struct Case {
    std::string path;
    file_type followed;
    file_type not_followed;
    int error;
  };
  // The type tells two failures apart: ENOENT, which the empty path gives as well, is not_found,
  // while a path below a regular file gives ENOTDIR and none.
  const Case cases[] = {
      {file_, file_type::regular, file_type::regular, 0},
      {dir_.file("dir"), file_type::directory, file_type::directory, 0},
      {dir_.file("link"), file_type::regular, file_type::symlink, 0},
      {dir_.file("fifo"), file_type::fifo, file_type::fifo, 0},
      {dir_.file("sock"), file_type::socket, file_type::socket, 0},
      {"/dev/null", file_type::character, file_type::character, 0},
      {dir_.file("missing"), file_type::not_found, file_type::not_found, ENOENT},
      {dir_.file("file/below"), file_type::none, file_type::none, ENOTDIR},
      {"", file_type::not_found, file_type::not_found, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Starts with an unrelated error, so that a successful call has to clear it.
    std::error_code ec = std::make_error_code(std::errc::io_error);
    EXPECT_EQ(fs::status(path(c.path), 0, ec).type, c.followed);
    EXPECT_EQ(ec.value(), c.error);
    ec = std::make_error_code(std::errc::io_error);
    file_status st = fs::symlink_status(path(c.path), 0, ec);
    EXPECT_EQ(st.type, c.not_followed);
    EXPECT_EQ(ec.value(), c.error);
    expect_not_filled(st);  // flags 0: only the type
  }
  std::error_code ec;
  // Flags 1 asks for all fields, but a followed link without a target has none to give. The link
  // itself can still be examined, as the last check shows.
  file_status dangling = fs::status(path(dir_.file("dangling")), 1, ec);
  EXPECT_EQ(dangling.type, file_type::not_found);
  EXPECT_EQ(ec.value(), ENOENT);
  expect_not_filled(dangling);
  EXPECT_EQ(fs::symlink_status(path(dir_.file("dangling")), 1, ec).type, file_type::symlink);
}

TEST_F(FileSystemTree, StatusFieldsAgreeWithStat) {
  // Only root may create a device node. The node is examined but never opened, so no such device
  // needs to exist.
  if (qmtest::running_as_root()) {
    ASSERT_EQ(mknod(dir_.file("block").c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
  }
  for (std::string p : {file_, dir_.file("dir"), dir_.file("link"), dir_.file("block")}) {
    // Skips the block device when it could not be made; any other path that is missing still fails
    // the test.
    if (access(p.c_str(), F_OK) != 0 && p.find("block") != std::string::npos) continue;
    for (bool follow : {true, false}) {
      SCOPED_TRACE(p + (follow ? " followed" : " not followed"));
      std::vector<std::string> argv = {"stat"};
      if (follow) argv.push_back("-L");
      // The extraction below reads the fields in exactly this order. %f is the raw mode in
      // hexadecimal, type bits included, and the times carry nine decimals.
      argv.insert(argv.end(), {"-c", "%u %g %s %f %.9X %.9Y %.9Z %.9W", p});
      std::istringstream oracle(qmtest::check_output(argv));
      int64_t uid, gid;
      uint64_t size;
      std::string mode_hex, atime, mtime, ctime, btime;
      oracle >> uid >> gid >> size >> mode_hex >> atime >> mtime >> ctime >> btime;
      unsigned mode = std::stoul(mode_hex, nullptr, 16);

      std::error_code ec;
      file_status st = follow ? fs::status(path(p), 1, ec) : fs::symlink_status(path(p), 1, ec);
      ASSERT_FALSE(ec);
      EXPECT_EQ(st.type, fs::file_type_of_mode(mode));
      EXPECT_EQ(st.owner.id, uid);
      EXPECT_EQ(st.group.id, gid);
      EXPECT_EQ(st.size, size);
      // 0xFFF is 07777: it drops the type and keeps the set-ID and sticky bits.
      EXPECT_EQ(st.permissions, mode & 0xFFF);
      EXPECT_EQ(st.access_time, qmtest::stat_time_microseconds(atime));
      EXPECT_EQ(st.modification_time, qmtest::stat_time_microseconds(mtime));
      EXPECT_EQ(st.change_time, qmtest::stat_time_microseconds(ctime));
      // stat prints zero for a birth time that the file system does not record; the status then
      // keeps its mark instead of claiming 1970.
      EXPECT_EQ(st.birth_time, btime == "0.000000000" ? kNotFilled : qmtest::stat_time_microseconds(btime));
    }
  }
  std::error_code ec;
  file_status st = fs::status(path(file_), 1, ec);
  // Nanoseconds are cut off, not rounded: .987654321 becomes 987654 microseconds, and .123456789
  // becomes 123456, where rounding would give 123457.
  EXPECT_EQ(st.access_time, 1000000000123456);
  EXPECT_EQ(st.modification_time, 1234567890987654);
  EXPECT_EQ(st.permissions, 04751);
  EXPECT_NE(st.birth_time, kNotFilled);  // ext4 and tmpfs record it
}

TEST_F(FileSystemTree, ExistsAndEquivalent) {
  struct Case {
    std::string path;
    bool exists;
    int error;
  };
  // A false answer comes with its reason in ec, so callers that treat absence as normal must
  // expect ENOENT or ENOTDIR there.
  const Case cases[] = {
      {file_, true, 0},
      {dir_.file("link"), true, 0},
      {dir_.file("missing"), false, ENOENT},
      {dir_.file("dangling"), false, ENOENT},
      {dir_.file("file/below"), false, ENOTDIR},  // nothing can be below a regular file
      {dir_.file("file/below/deeper"), false, ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::error_code ec;
    EXPECT_EQ(fs::exists(path(c.path), ec), c.exists);
    EXPECT_EQ(ec.value(), c.error);
  }

  // A second name for the same inode. Together with the detour through dir/.. it shows that files
  // are compared by identity, not by the text of their paths.
  ASSERT_EQ(link(file_.c_str(), dir_.file("hard").c_str()), 0);
  std::error_code ec;
  EXPECT_TRUE(fs::equivalent(path(file_), path(dir_.file("link")), ec));
  EXPECT_TRUE(fs::equivalent(path(dir_.file("hard")), path(dir_.path() + "/dir/../file"), ec));
  EXPECT_FALSE(ec);
  EXPECT_FALSE(fs::equivalent(path(file_), path(dir_.file("dir")), ec));
  EXPECT_FALSE(ec);
  // False with an error means that the question could not be answered; only false with a clear ec
  // means two different files.
  EXPECT_FALSE(fs::equivalent(path(file_), path(dir_.file("missing")), ec));
  EXPECT_EQ(ec.value(), ENOENT);
  EXPECT_TRUE(fs::equivalent(path(file_), path(dir_.file("link"))));
  try {
    // The missing path comes first this time, so the exception must keep the two paths in the
    // order they were passed.
    fs::equivalent(path(dir_.file("missing")), path(file_));
    FAIL() << "no exception";
  } catch (const fs::filesystem_error& e) {
    EXPECT_STREQ(e.what(), "Could not determine file equivalence: No such file or directory");
    EXPECT_EQ(e.code(), std::error_code(ENOENT, std::system_category()));
    EXPECT_EQ(e.path1().string().str(), dir_.file("missing"));
    EXPECT_EQ(e.path2().string().str(), file_);
  }
}

// The attribute set below is 32 bytes long: 8 zero bytes, the flag word 4000 in big-endian order,
// then 22 zero bytes from the 44 digits.
TEST_F(FileSystemTree, Hidden) {
  QM_REQUIRE_PROGRAM("setfattr");
  qmtest::write_file(dir_.file("flagged"), "x");
  qmtest::write_file(dir_.file(".dotted"), "x");
  // The invisible bit (0x4000) of the file-manager flags at byte 8.
  qmtest::check_output({"setfattr", "-n", "user.com.apple.FinderInfo", "-v",
                        "0x0000000000000000" "4000" + std::string(44, '0'), dir_.file("flagged")});
  struct Case {
    std::string path;
    bool hidden;
    int error;
  };
  // A last element that starts with a dot is enough, so "." and ".." count as hidden too. Other
  // names have to be examined, which is why the missing one reports ENOENT.
  const Case cases[] = {
      {".", true, 0},
      {"/nowhere/at/all/.x", true, 0},  // decided by the name alone, never examined
      {dir_.file(".dotted"), true, 0},
      {dir_.path() + "/dir/..", true, 0},
      {dir_.file("flagged"), true, 0},
      {file_, false, 0},
      {dir_.file("dir/"), false, 0},
      {dir_.file("missing"), false, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::error_code ec = std::make_error_code(std::errc::io_error);
    EXPECT_EQ(fs::is_hidden(path(c.path), ec), c.hidden);
    EXPECT_EQ(ec.value(), c.error);
  }
}

TEST_F(FileSystemTree, Packages) {
  ASSERT_EQ(mkdir(dir_.file("Tool.app").c_str(), 0755), 0);
  // A link to a package is not a package itself, and neither is a regular file with the right
  // suffix: the entry at the path must be a folder. These refusals are plain answers and leave ec
  // clear.
  ASSERT_EQ(symlink("Tool.app", dir_.file("Alias.app").c_str()), 0);
  qmtest::write_file(dir_.file("Fake.app"), "x");
  std::error_code ec;
  EXPECT_TRUE(fs::is_package(path(dir_.file("Tool.app")), ec));
  EXPECT_FALSE(ec);
  EXPECT_FALSE(fs::is_package(path(dir_.file("Alias.app")), ec));
  EXPECT_FALSE(fs::is_package(path(dir_.file("Fake.app")), ec));
  EXPECT_FALSE(fs::is_package(path(dir_.file("dir")), ec));
  EXPECT_FALSE(ec);
  EXPECT_FALSE(fs::is_package(path(dir_.file("Missing.app")), ec));
  // Comparing whole error codes covers the category as well: is_package reports in the generic
  // one, while home_directory uses the system one.
  EXPECT_EQ(ec, std::error_code(ENOENT, std::generic_category()));
}

TEST_F(FileSystemTree, MountPointsAndVolumes) {
  QM_REQUIRE_PROGRAM("mountpoint");
  QM_REQUIRE_PROGRAM("findmnt");
  ASSERT_EQ(symlink("/proc", dir_.file("to-proc").c_str()), 0);
  for (std::string p : {std::string("/"), std::string("/proc"), std::string("/dev"), dir_.path(),
                        dir_.file("dir"), std::string("/proc/self")}) {
    SCOPED_TRACE(p);
    std::error_code ec;
    bool oracle = qmtest::run({"mountpoint", "-q", p}).status == 0;
    EXPECT_EQ(fs::is_mount_point(path(p), ec), oracle);
    EXPECT_FALSE(ec);
    path volume = fs::volume_path(path(p), ec);
    EXPECT_FALSE(ec);
    // Two oracles that work differently: findmnt consults the mount table, stat walks up the
    // folders. They can disagree on bind mounts, which this list does not set up.
    EXPECT_EQ(volume.string().str(), qmtest::check_output_trimmed({"findmnt", "-n", "-o", "TARGET", "-T", p}));
    EXPECT_EQ(volume.string().str(), qmtest::check_output_trimmed({"stat", "-c", "%m", p}));
  }
  std::error_code ec;
  // A link to a mount point is no mount point itself, nor is a file.
  EXPECT_FALSE(fs::is_mount_point(path(dir_.file("to-proc")), ec));
  EXPECT_FALSE(fs::is_mount_point(path(file_), ec));
  EXPECT_FALSE(fs::is_mount_point(path(dir_.file("missing")), ec));
  EXPECT_EQ(ec.value(), ENOENT);
  // The empty path is an invalid argument here, whereas status treats it as a missing file with
  // ENOENT.
  EXPECT_TRUE(fs::volume_path(path(""), ec).empty());
  EXPECT_EQ(ec.value(), EINVAL);
  EXPECT_TRUE(fs::volume_path(path(dir_.file("missing")), ec).empty());
  EXPECT_EQ(ec.value(), ENOENT);
}

TEST(HomeDirectory, AgreesWithGetent) {
  QM_REQUIRE_PROGRAM("getent");
  std::istringstream lines(qmtest::check_output({"getent", "passwd"}));
  std::map<uid_t, std::string> homes;  // the first entry of a uid is the one that lookups find
  uid_t largest = 0;
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string f; std::getline(parts, f, ':');) fields.push_back(f);
    // The fields are name, password, uid, gid, comment, home and shell, so indexes 2 and 5 need at
    // least six of them. An empty comment still counts as a field.
    if (fields.size() < 6) continue;
    uid_t uid = static_cast<uid_t>(std::stoul(fields[2]));
    // emplace does not replace an existing key, which keeps the first entry of a shared uid.
    homes.emplace(uid, fields[5]);
    largest = std::max(largest, uid);
  }
  ASSERT_FALSE(homes.empty());
  for (const auto& [uid, home] : homes) {
    SCOPED_TRACE(std::to_string(uid) + " " + home);
    std::error_code probe;
    // An entry in the database is not enough: a home that is empty, missing or not a folder is
    // expected to give ENOENT and an empty path.
    bool is_dir = !home.empty() && std::filesystem::is_directory(home, probe);
    std::error_code ec;
    path result = fs::home_directory(uid, ec);
    if (is_dir) {
      EXPECT_EQ(result.string().str(), home);
      EXPECT_FALSE(ec);
    } else {
      EXPECT_TRUE(result.empty());
      EXPECT_EQ(ec.value(), ENOENT);
    }
  }
  std::error_code ec;
  // Lies above every listed uid: with 65534 as the largest, it is 77879. ESRCH says that there is
  // no such user, as opposed to ENOENT for a user without a usable folder.
  uid_t unknown = largest + 12345;
  EXPECT_TRUE(fs::home_directory(unknown, ec).empty());
  EXPECT_EQ(ec, std::error_code(ESRCH, std::system_category()));
}

class CanonicalPaths : public FileSystemTree {
 protected:
  // -m lets elements be missing, as canonical does. With logical, -s leaves links unresolved and
  // only tidies the text, which matches absolute.
  std::string realpath_m(const std::string& p, bool logical = false) {
    std::vector<std::string> argv = {"realpath", "-m"};
    if (logical) argv.push_back("-s");
    argv.push_back(p);
    return qmtest::check_output_trimmed(argv);
  }
};

TEST_F(CanonicalPaths, AgreeWithRealpath) {
  QM_REQUIRE_PROGRAM("realpath");
  ASSERT_EQ(mkdir(dir_.file("dir/sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("dir/sub", dir_.file("to-sub").c_str()), 0);
  // An absolute link back up, so the tree contains a cycle that a path can go round on purpose. In
  // to-sub/up/sub/./up/../file, the last "up" leads to dir and ".." from there to the top, giving
  // the file; cutting "up/.." out of the text would look for it in dir/sub instead.
  ASSERT_EQ(symlink(dir_.file("dir").c_str(), dir_.file("dir/sub/up").c_str()), 0);
  const std::string d = dir_.path();
  struct Case {
    std::string p;
    std::string base;
    std::string oracle_input;
  };
  // Links are resolved as far as the path exists and the missing rest is appended: to-sub/missing
  // becomes dir/sub/missing. The base matters only for relative paths, and oracle_input is the
  // joined path that realpath needs.
  const Case cases[] = {
      {d + "/file", "", d + "/file"},
      {d + "/link", "", d + "/link"},
      {d + "/to-sub/up/sub/./up/../file", "", d + "/to-sub/up/sub/./up/../file"},
      {d + "/to-sub/missing", "", d + "/to-sub/missing"},
      {d + "/to-sub/missing/also-missing", "", d + "/to-sub/missing/also-missing"},
      {d + "/to-sub/missing/", "/", d + "/to-sub/missing"},
      {d + "//dir///sub", "", d + "/dir/sub"},
      {"to-sub/new", d, d + "/to-sub/new"},
      {"dir", d, d + "/dir"},
      {"~root/x", d, d + "/~root/x"},  // only "~" alone is expanded
      {"/", "", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p + " against " + c.base);
    std::error_code ec = std::make_error_code(std::errc::io_error);
    path result = fs::canonical(path(c.p), path(c.base), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(result.string().str(), realpath_m(c.oracle_input));
  }
}

TEST_F(CanonicalPaths, HomeRelative) {
  QM_REQUIRE_PROGRAM("realpath");
  std::error_code ec;
  path home = fs::home_directory(getuid(), ec);
  QM_REQUIRE(!ec, "a home directory for the current user");
  path result = fs::canonical(path("~"), path(), ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(result.string().str(), realpath_m(home.string().str()));
  // The base is a different folder, so the result shows that "~" takes precedence over it.
  result = fs::canonical(path("~/not/there"), path(dir_.path()), ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(result.string().str(), realpath_m(home.string().str() + "/not/there"));
}

// On failure the input comes back unchanged, so the result looks usable and only ec tells that it
// was not resolved.
TEST_F(CanonicalPaths, FailuresGiveThePathAsGiven) {
  std::error_code ec;
  std::string below = dir_.file("file/below");
  EXPECT_EQ(fs::canonical(path(below), path(), ec).string().str(), below);
  EXPECT_EQ(ec.value(), ENOTDIR);
  // A link that names itself can never be resolved.
  ASSERT_EQ(symlink("loop", dir_.file("loop").c_str()), 0);
  EXPECT_EQ(fs::canonical(path(dir_.file("loop")), path(), ec).string().str(), dir_.file("loop"));
  EXPECT_EQ(ec.value(), ELOOP);
  // Longer than any system call takes: refused at once rather than walked up element by element.
  std::string too_long = "/nonexistent";
  while (too_long.size() < PATH_MAX) too_long += "/a";
  // PATH_MAX counts the closing NUL. Where it is 4096, the loop stops at 12 + 2 * 2042 = 4096
  // characters, one too many.
  EXPECT_EQ(fs::canonical(path(too_long), path(), ec).string().str(), too_long);
  EXPECT_EQ(ec.value(), ENAMETOOLONG);
}

TEST_F(CanonicalPaths, AbsoluteAgreesWithRealpathWithoutResolving) {
  QM_REQUIRE_PROGRAM("realpath");
  struct Case {
    const char* p;
    const char* base;
    std::string expected;
  };
  // A relative base is itself taken from the current directory, but an empty base leaves a
  // relative path relative. The link stays in the result, since nothing is resolved.
  const Case cases[] = {
      {"x/y", "/base", realpath_m("/base/x/y", true)},
      {"/abs/y", "/base", "/abs/y"},
      {"x", "", "x"},
      {"x/y", "rel", realpath_m("rel/x/y", true)},
      {"link", "/base/", "/base/link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.p) + " against " + c.base);
    EXPECT_EQ(fs::absolute(path(c.p), path(c.base)).string().str(), c.expected);
  }
}

TEST(CurrentPath, AgreesWithPwd) {
  std::error_code ec;
  path cwd = fs::current_path(ec);
  EXPECT_FALSE(ec);
  // -P asks for the folder free of links; a plain pwd may repeat the inherited PWD, which can
  // contain some.
  EXPECT_EQ(cwd.string().str(), qmtest::check_output_trimmed({"/bin/sh", "-c", "pwd -P"}));
  EXPECT_EQ(fs::current_path().string().str(), cwd.string().str());
}

TEST(CurrentPath, RemovedDirectoryFails) {
  qmtest::TempDir dir;
  std::string gone = dir.file("gone");
  ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
  // The current directory belongs to the whole process, so it is changed and removed in a child to
  // keep the other tests unaffected.
  auto in_child = [&] {
    ASSERT_EQ(chdir(gone.c_str()), 0);
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    std::error_code ec;
    EXPECT_TRUE(fs::current_path(ec).empty());
    EXPECT_EQ(ec.value(), ENOENT);
    try {
      fs::current_path();
      ADD_FAILURE() << "no exception";
    } catch (const fs::filesystem_error& e) {
      EXPECT_STREQ(e.what(), "Could not get the current path: No such file or directory");
      EXPECT_TRUE(e.path1().empty());
      EXPECT_TRUE(e.path2().empty());
    }
    // absolute reads the current directory whenever p is relative and base is not empty.
    EXPECT_THROW(fs::absolute(path("x"), path("/base")), fs::filesystem_error);
    // An absolute path needs no current directory, so it works even though that is gone.
    EXPECT_EQ(fs::absolute(path("/x"), path("/base")).string().str(), "/x");
  };
  EXPECT_TRUE(qmtest::run_in_child(in_child)) << "the child reported failures (above)";
}

// CI runs as root, which passes every permission check: these run as an unprivileged user.
TEST_F(FileSystemTree, PermissionFailuresAsAnUnprivilegedUser) {
  // Others must be able to pass through the temporary folder; otherwise EACCES would come from
  // there and not from the locked folder.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  std::string locked = dir_.file("locked");
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  qmtest::write_file(locked + "/f", "x");
  ASSERT_EQ(mkdir((locked + "/Tool.app").c_str(), 0755), 0);
  // Locked only after its contents are made. 0700 shuts out the unprivileged user that root turns
  // into.
  ASSERT_EQ(chmod(locked.c_str(), 0700), 0);
  if (!qmtest::running_as_root()) {
    // Without root the child still owns the folder, so the owner's search bit has to go as well.
    ASSERT_EQ(chmod(locked.c_str(), 0600), 0);
  }
  // Privileges are dropped in a child, which leaves the parent's own rights as they were.
  auto in_child = [&] {
    ASSERT_TRUE(qmtest::become_unprivileged());
    path inside(locked + "/f");
    std::error_code ec;
    EXPECT_TRUE(fs::exists(inside, ec));  // it may be there; nobody can tell
    EXPECT_EQ(ec.value(), EACCES);
    file_status st = fs::status(inside, 1, ec);
    // Unknown, not not_found: the entry may exist, and exists answers true for the same reason.
    EXPECT_EQ(st.type, file_type::unknown);
    EXPECT_EQ(ec.value(), EACCES);
    expect_not_filled(st);
    EXPECT_EQ(fs::symlink_status(inside, 1, ec).type, file_type::unknown);
    EXPECT_FALSE(fs::is_hidden(inside, ec));
    EXPECT_EQ(ec.value(), EACCES);
    // Even one path given twice is not equivalent, because neither side can be examined.
    EXPECT_FALSE(fs::equivalent(inside, inside, ec));
    EXPECT_EQ(ec.value(), EACCES);
    EXPECT_EQ(fs::canonical(path(locked + "/f/new"), path(), ec).string().str(), locked + "/f/new");
    EXPECT_EQ(ec.value(), EACCES);
    EXPECT_TRUE(fs::volume_path(inside, ec).empty());
    EXPECT_EQ(ec.value(), EACCES);
    EXPECT_FALSE(fs::is_package(path(locked + "/Tool.app"), ec));
    EXPECT_EQ(ec, std::error_code(EACCES, std::generic_category()));
    EXPECT_FALSE(fs::is_mount_point(path(locked + "/Tool.app"), ec));
    EXPECT_EQ(ec.value(), EACCES);
  };
  EXPECT_TRUE(qmtest::run_in_child(in_child)) << "the child reported failures (above)";
}

}  // namespace
