// statx-based status: the stat fields, birth time, mount id and the mount attributes.
#include "platform/sys/file_stat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/sys/mount_table.h"
#include "platform/sys/mount_trigger.h"
#include "tests/support/command.h"
#include "tests/support/temp_dir.h"

namespace {

namespace sys = platform::sys;

std::string stamp(const sys::file_time& t) {
  char buf[64];
  // Nanoseconds are padded to nine digits to match stat's %.9X: 5 s and 42 ns give 5.000000042,
  // where an unpadded number would read as 5.42.
  snprintf(buf, sizeof buf, "%lld.%09u", static_cast<long long>(t.seconds), t.nanoseconds);
  return buf;
}

// The fields as GNU stat prints them, for the object itself or (follow) its link target.
std::string oracle(const std::string& p, bool follow) {
  std::vector<std::string> argv = {"stat"};
  // GNU stat describes a link itself unless told otherwise, so only the follow case needs an
  // option.
  if (follow) argv.push_back("-L");
  argv.insert(argv.end(), {"-c", "%d %i %f %u %g %h %s %.9X %.9Y %.9Z %.9W", p});
  return qmtest::check_output(argv);
}

// Must keep the order and number bases of the oracle's format, since the two are compared as whole
// strings: the mode is hexadecimal (%f), the rest decimal, and the line ends in a newline as
// stat's output does. A missing birth time is written as zero, which is what stat prints for an
// unknown one.
std::string ours(const sys::file_stat& st) {
  std::ostringstream out;
  out << st.device << " " << st.inode << " " << std::hex << st.mode << std::dec << " " << st.uid << " "
      << st.gid << " " << st.link_count << " " << st.size << " " << stamp(st.access_time) << " "
      << stamp(st.modification_time) << " " << stamp(st.change_time) << " "
      << (st.birth_time ? stamp(*st.birth_time) : std::string("0.000000000")) << "\n";
  return out.str();
}

TEST(FileStat, AgreesWithStat) {
  qmtest::TempDir dir;
  std::string file = dir.file("file");
  qmtest::write_file(file, "twelve bytes");
  // Access and modification time differ in both seconds and nanoseconds, so swapped fields or a
  // lost fraction cannot go unnoticed.
  const timespec times[2] = {{1000000000, 123456789}, {1234567890, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  std::string link = dir.file("link");
  ASSERT_EQ(symlink("file", link.c_str()), 0);

  struct Case {
    std::string path;
    sys::links mode;
  };
  // The same link appears in both modes: once its own inode and size are expected, once those of
  // the file behind it.
  const Case cases[] = {
      {file, sys::links::follow},
      {dir.path(), sys::links::follow},
      {link, sys::links::no_follow},
      {link, sys::links::follow},
      {"/dev/null", sys::links::follow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    sys::file_stat st;
    std::error_code ec;
    sys::stat_file(c.path.c_str(), c.mode, st, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(ours(st), oracle(c.path, c.mode == sys::links::follow));
  }
}

TEST(FileStat, MountIdAndMountRoot) {
  std::error_code ec;
  auto table = sys::read_mount_table(ec);
  ASSERT_FALSE(ec);
  qmtest::TempDir dir;
  for (std::string p : {std::string("/"), std::string("/proc"), dir.path()}) {
    SCOPED_TRACE(p);
    sys::file_stat st;
    sys::stat_file(p.c_str(), sys::links::follow, st, ec);
    ASSERT_FALSE(ec);
    ASSERT_TRUE(st.mount_id.has_value());
    ASSERT_TRUE(st.mount_root.has_value());
    bool is_target = false;
    // The mount id picks the table entry the path lives on. The path is a mount root exactly when
    // that entry's target is the path itself, as for "/"; a plain folder finds its entry too, but
    // with a different target.
    for (const auto& e : table)
      if (e.id == *st.mount_id) is_target = e.target == p;
    EXPECT_EQ(*st.mount_root, is_target);
    EXPECT_FALSE(st.automount.value_or(false));
  }
}

TEST(FileStat, FailuresLeaveTheRecordAlone) {
  qmtest::TempDir dir;
  qmtest::write_file(dir.file("file"), "x");
  sys::file_stat st;
  // A marker value that must survive both failures below.
  st.inode = 77;
  std::error_code ec;
  sys::stat_file(dir.file("missing").c_str(), sys::links::follow, st, ec);
  EXPECT_EQ(ec.value(), ENOENT);
  // The path goes through a regular file, which gives ENOTDIR rather than ENOENT.
  sys::stat_file(dir.file("file/below").c_str(), sys::links::no_follow, st, ec);
  EXPECT_EQ(ec.value(), ENOTDIR);
  EXPECT_EQ(st.inode, 77u);
}

TEST(MountTrigger, OrdinaryFoldersAreNone) {
  qmtest::TempDir dir;
  std::error_code ec;
  EXPECT_FALSE(sys::is_mount_trigger(dir.path().c_str(), ec));
  EXPECT_FALSE(ec);
  EXPECT_FALSE(sys::is_mount_trigger("/", ec));
  // False is also the answer on failure, so only the error code tells a missing path from an
  // ordinary folder.
  EXPECT_FALSE(sys::is_mount_trigger(dir.file("missing").c_str(), ec));
  EXPECT_EQ(ec.value(), ENOENT);
}

}  // namespace
