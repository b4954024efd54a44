// Reaching files below a root folder by paths that someone else wrote: links are followed as the
// volume's own system follows them, or not at all, and nothing outside the root is reached; only
// regular files and folders are ever opened.
#include "platform/sys/confined_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/unique_descriptor.h"
#include "tests/support/failing_calls.h"
#include "tests/support/forked_child.h"
#include "tests/support/socket_file.h"
#include "tests/support/temp_dir.h"

namespace {

namespace sys = platform::sys;
using platform::UniqueDescriptor;

// What the descriptor reads, up to 64 bytes.
std::string content_of(int fd) {
  char bytes[64];
  const ssize_t n = read(fd, bytes, sizeof bytes);
  return n < 0 ? std::string() : std::string(bytes, static_cast<size_t>(n));
}

// A volume laid out as a recovery system's, beside a "host" folder that nothing may reach.
class ConfinedPath : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(volume() + "/private/etc");
    std::filesystem::create_directories(host() + "/etc");
    qmtest::write_file(volume() + "/private/etc/rc.install", "inside");
    qmtest::write_file(host() + "/etc/rc.install", "host");
    qmtest::write_file(host() + "/secret", "host");
    std::filesystem::create_symlink("private/etc", volume() + "/etc");
    std::filesystem::create_symlink("/etc/rc.install", volume() + "/absolute");
    std::filesystem::create_symlink(host(), volume() + "/to_host");
    std::filesystem::create_symlink("../../..", volume() + "/private/up");
    std::filesystem::create_symlink("/proc/self/root", volume() + "/magic");
    ASSERT_EQ(mkfifo((volume() + "/fifo").c_str(), 0644), 0);
    qmtest::make_socket_file(volume() + "/socket");
    root_ = UniqueDescriptor(sys::open_root(volume()));
    ASSERT_GE(root_.get(), 0) << std::strerror(errno);
  }
  std::string volume() const { return dir_.file("volume"); }
  std::string host() const { return dir_.file("host"); }

  qmtest::TempDir dir_;
  UniqueDescriptor root_;
};

TEST_F(ConfinedPath, LinksOnAVolumeAreFollowedInsideItAndNeverOut) {
  struct Case {
    const char* relative;
    std::string content;  // what the opened file holds; empty: refused
    int error;
  } cases[] = {
      {"etc/rc.install", "inside", 0},
      {"/etc/rc.install", "inside", 0},
      {"absolute", "inside", 0},
      {"../../etc/rc.install", "inside", 0},
      {"private/up/etc/rc.install", "inside", 0},
      // The host folder's name means nothing inside the volume.
      {"to_host/secret", "", ENOENT},
      // The machine's /proc means nothing inside the volume.
      {"magic/etc/rc.install", "", ENOENT},
      {"fifo", "", ENOTSUP},
      {"socket", "", ENOTSUP},
      {"private", "", EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    errno = 0;
    UniqueDescriptor fd(sys::open_checked(root_.get(), c.relative, O_RDONLY, sys::Wanted::file));
    if (c.error == 0) {
      ASSERT_GE(fd.get(), 0) << std::strerror(errno);
      EXPECT_EQ(content_of(fd.get()), c.content);
      EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
      EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
    } else {
      EXPECT_LT(fd.get(), 0);
      EXPECT_EQ(errno, c.error) << std::strerror(errno);
    }
  }
  UniqueDescriptor folder(sys::open_checked(root_.get(), "etc", O_RDONLY | O_DIRECTORY, sys::Wanted::folder));
  EXPECT_GE(folder.get(), 0) << std::strerror(errno);
  UniqueDescriptor file(sys::open_checked(root_.get(), "etc/rc.install", O_RDONLY, sys::Wanted::folder));
  EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(ConfinedPath, ABundlesNamesReachNoLinkAndNothingAbove) {
  struct Case {
    const char* relative;
    int error;
  } cases[] = {
      {"private/etc/rc.install", 0},
      {"private/../private/etc/rc.install", 0},
      {"etc/rc.install", ELOOP},
      {"absolute", ELOOP},
      {"/private/etc/rc.install", EXDEV},
      {"../host/secret", EXDEV},
      {"fifo", ENOTSUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    errno = 0;
    UniqueDescriptor fd(
        sys::open_checked(root_.get(), c.relative, O_RDONLY, sys::Wanted::file, sys::Confinement::no_links));
    if (c.error == 0) {
      EXPECT_GE(fd.get(), 0) << std::strerror(errno);
    } else {
      EXPECT_LT(fd.get(), 0);
      EXPECT_EQ(errno, c.error) << std::strerror(errno);
    }
  }
}

TEST_F(ConfinedPath, WritingThroughALinkLandsInsideTheVolume) {
  // An existing file through an absolute link: cut and rewritten inside.
  UniqueDescriptor fd(sys::create_file(root_.get(), "absolute", 0644));
  ASSERT_GE(fd.get(), 0) << std::strerror(errno);
  ASSERT_EQ(write(fd.get(), "new", 3), 3);
  EXPECT_EQ(qmtest::read_file(volume() + "/private/etc/rc.install"), "new");
  // A link that dangles inside the volume makes its target there.
  std::filesystem::create_symlink("/etc/made", volume() + "/dangling");
  fd = UniqueDescriptor(sys::create_file(root_.get(), "dangling", 0644));
  ASSERT_GE(fd.get(), 0) << std::strerror(errno);
  EXPECT_TRUE(std::filesystem::exists(volume() + "/private/etc/made"));
  EXPECT_FALSE(std::filesystem::exists("/etc/made"));
  // Into a folder that exists only on the host: nothing is made anywhere.
  fd = UniqueDescriptor(sys::create_file(root_.get(), "to_host/made", 0644));
  EXPECT_LT(fd.get(), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(std::filesystem::exists(host() + "/made"));
  EXPECT_EQ(qmtest::read_file(host() + "/etc/rc.install"), "host");
}

TEST_F(ConfinedPath, APipeIsNeverOpenedForWritingAndNothingWaits) {
  const auto start = std::chrono::steady_clock::now();
  UniqueDescriptor fd(sys::create_file(root_.get(), "fifo", 0644));
  EXPECT_LT(fd.get(), 0);
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(ConfinedPath, APlaceIsTheFolderReachedInsideAndTheLastNameUnfollowed) {
  sys::Place place;
  ASSERT_TRUE(sys::find_place(root_.get(), "etc/rc.install", place));
  EXPECT_EQ(place.name, "rc.install");
  struct stat via_place {}, direct {};
  ASSERT_EQ(fstatat(place.folder.get(), place.name.c_str(), &via_place, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(stat((volume() + "/private/etc/rc.install").c_str(), &direct), 0);
  EXPECT_EQ(via_place.st_ino, direct.st_ino);

  ASSERT_TRUE(sys::find_place(root_.get(), "to_host", place));
  EXPECT_EQ(place.name, "to_host");
  struct stat link {};
  ASSERT_EQ(fstatat(place.folder.get(), place.name.c_str(), &link, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  EXPECT_TRUE(std::filesystem::is_symlink(sys::entry_path(place.folder.get(), place.name)));

  EXPECT_FALSE(sys::find_place(root_.get(), "to_host/secret", place));
  EXPECT_EQ(errno, ENOENT);
  for (const char* no_name : {"", "/", "a/..", "."}) {
    SCOPED_TRACE(no_name);
    EXPECT_FALSE(sys::find_place(root_.get(), no_name, place));
    EXPECT_EQ(errno, EINVAL);
  }
}

// Renames elsewhere on the machine that race a lookup fail it with EAGAIN: a race now and then
// costs another try, a lookup raced every time gives up by itself instead of spinning.
TEST_F(ConfinedPath, ALookupThatRenamesKeepRacingGivesUp) {
  struct Case {
    const char* name;
    int raced;  // how many tries in a row are raced
    bool found;
  } cases[] = {
      {"raced once", 1, true},
      {"raced every time", qmtest::CallFailure{}.most, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in_child = [&] {
      qmtest::CallFailure race;
      race.calls = {SYS_openat2};
      race.error = EAGAIN;
      race.most = c.raced;
      qmtest::FailingCalls racing(race);
      ASSERT_TRUE(racing.ok());
      UniqueDescriptor fd(sys::resolve(root_.get(), "etc/rc.install", O_RDONLY));
      const int err = errno;
      EXPECT_EQ(fd.get() >= 0, c.found);
      if (c.found) {
        EXPECT_EQ(content_of(fd.get()), "inside");
      } else {
        EXPECT_EQ(err, EAGAIN);
        EXPECT_LT(racing.failed(), c.raced);
      }
    };
    EXPECT_TRUE(qmtest::run_in_child(in_child));
  }
}

}  // namespace
