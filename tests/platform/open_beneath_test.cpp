// Opening a file below a folder by a name that someone else wrote: only what lies below the
// folder, reached without a symbolic link, is opened.
#include "platform/sys/open_beneath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/unique_descriptor.h"
#include "tests/support/temp_dir.h"

namespace {

// What the descriptor reads, up to 64 bytes.
std::string content_of(int fd) {
  char bytes[64];
  const ssize_t n = read(fd, bytes, sizeof bytes);
  return n < 0 ? std::string() : std::string(bytes, static_cast<size_t>(n));
}

TEST(OpenBeneath, OnlyWhatLiesBelowTheFolderWithoutALinkIsOpened) {
  qmtest::TempDir dir;
  const std::string base = dir.file("App.app");
  std::filesystem::create_directories(base + "/Contents/Resources/etc");
  std::filesystem::create_directories(dir.file("etc"));
  qmtest::write_file(base + "/Contents/Resources/Icon.icns", "inside");
  qmtest::write_file(base + "/Contents/Resources/etc/hostname", "inside, under the absolute name");
  qmtest::write_file(dir.file("etc/hostname"), "outside");
  qmtest::write_file(dir.file("outside.icns"), "outside");
  std::filesystem::create_symlink(dir.file("outside.icns"), base + "/Contents/Resources/Linked.icns");
  std::filesystem::create_symlink("Icon.icns", base + "/Contents/Resources/Alias.icns");
  std::filesystem::create_symlink(dir.path(), base + "/Contents/Resources/Up");

  struct Case {
    const char* relative;
    std::string content;  // what the opened file holds; empty: refused
    int error;
  } cases[] = {
      {"Contents/Resources/Icon.icns", "inside", 0},
      {"Contents//./Resources/Icon.icns", "inside", 0},
      {"Contents/Resources/../Resources/Icon.icns", "inside", 0},
      // A leading "/" is no step: the absolute name is read below the folder.
      {"Contents/Resources//etc/hostname", "inside, under the absolute name", 0},
      {"/Contents/Resources/Icon.icns", "inside", 0},
      {"Contents/Resources/../../../etc/hostname", "", EXDEV},
      {"..", "", EXDEV},
      {"Contents/Resources/Linked.icns", "", ELOOP},
      // Even a link that stays inside is not followed.
      {"Contents/Resources/Alias.icns", "", ELOOP},
      {"Contents/Resources/Up/outside.icns", "", ENOTDIR},
      {"Contents/Resources/Missing.icns", "", ENOENT},
      {"", "", EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    errno = 0;
    platform::UniqueDescriptor fd(platform::sys::open_beneath(base, c.relative, O_RDONLY));
    if (c.error == 0) {
      ASSERT_GE(fd.get(), 0) << std::strerror(errno);
      EXPECT_EQ(content_of(fd.get()), c.content);
      EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    } else {
      EXPECT_LT(fd.get(), 0);
      EXPECT_EQ(errno, c.error) << std::strerror(errno);
    }
  }
}

}  // namespace
