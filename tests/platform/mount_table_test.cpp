// The mount table read through libmount, and the mount point of a path.
#include "platform/sys/mount_table.h"

#include <sys/sysmacros.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/sys/file_stat.h"
#include "platform/sys/mount_point.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/temp_dir.h"

namespace {

namespace sys = platform::sys;

// Mountinfo writes a space as \040, a tab as \011 and a backslash as \134, in octal; the doubled
// backslashes are C++ quoting. The second line also carries the optional field "master:1", which
// the others lack, so the fields after it must be found by the lone "-" and not by counting from
// the left.
TEST(MountTable, ParsesMountinfoAndUndoesEscapes) {
  qmtest::TempDir dir;
  std::string file = dir.file("mountinfo");
  qmtest::write_file(file,
                     "21 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
                     "36 21 98:3 /exports/sub /mnt/parent\\040dir rw,noatime master:1 - ext3 /dev/sdb1 rw,errors=continue\n"
                     "37 36 0:40 / /mnt/tab\\011and\\134slash ro,nosuid - tmpfs my\\040source rw,size=4k\n");
  std::error_code ec;
  auto table = sys::read_mount_table(ec, file.c_str());
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(table.size(), 3u);

  EXPECT_EQ(table[1].id, 36u);
  EXPECT_EQ(table[1].parent_id, 21u);
  EXPECT_EQ(table[1].device, makedev(98, 3));
  EXPECT_EQ(table[1].root, "/exports/sub");
  EXPECT_EQ(table[1].target, "/mnt/parent dir");
  EXPECT_EQ(table[1].source, "/dev/sdb1");
  EXPECT_EQ(table[1].fs_type, "ext3");
  // The mount's own options and those of the superblock, after the "-", end up in one string:
  // noatime comes from the first group, errors=continue from the second.
  EXPECT_NE(table[1].options.find("noatime"), std::string::npos);
  EXPECT_NE(table[1].options.find("errors=continue"), std::string::npos);

  EXPECT_EQ(table[2].target, "/mnt/tab\tand\\slash");
  EXPECT_EQ(table[2].source, "my source");

  sys::mount_entry found;
  EXPECT_TRUE(sys::find_mount_by_id(37, found, ec, file.c_str()));
  EXPECT_EQ(found.fs_type, "tmpfs");
  // An id that is not in the table gives false with ec clear, which lets a caller tell "no such
  // mount" from a table that could not be read.
  EXPECT_FALSE(sys::find_mount_by_id(99, found, ec, file.c_str()));
  EXPECT_FALSE(ec);
}

// Only mountinfo lines make a table: a file with any other line is reported, never read in part
// (libmount would take the format of the whole file from its first line, and skip what it cannot
// parse).
TEST(MountTable, AFileWithALineThatIsNoMountinfoLineIsAnError) {
  // Two valid lines. Put after or before a bad one, they show that the entries that could be
  // parsed are dropped too.
  const std::string good = "21 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
                           "36 21 98:3 / /mnt rw - ext3 /dev/sdb1 rw\n";
  struct Case {
    const char* what;
    std::string text;
  };
  // The signed ids are here because C number parsing such as strtoull takes a sign and would turn
  // -21 into a huge unsigned id. 18446744073709551616 is 2^64, one more than a 64-bit id can hold.
  const Case cases[] = {
      {"a malformed first line", "garbage\n" + good},
      {"a malformed first line of several words", "not a mount table\n" + good},
      {"a first line cut short", "24 1 0:5 / /x\n" + good},
      {"a malformed line in the middle", "21 1 254:0 / / rw,relatime - ext4 /dev/vda rw\nbroken\n"
                                         "36 21 98:3 / /mnt rw - ext3 /dev/sdb1 rw\n"},
      {"a table of another format", "/dev/sdb1 /mnt ext3 defaults 0 2\n"},
      {"a negative mount id", "-21 19 254:0 / / rw - ext4 /dev/vda rw\n"},
      {"a mount id with a plus sign", "+21 19 254:0 / / rw - ext4 /dev/vda rw\n"},
      {"a negative parent id", "21 -1 254:0 / / rw - ext4 /dev/vda rw\n"},
      {"a signed id in a later line", good + "+37 21 98:3 / /x rw - ext3 /dev/sdb2 rw\n"},
      {"a mount id beyond 64 bits", "18446744073709551616 1 254:0 / / rw - ext4 /dev/vda rw\n"},
  };
  qmtest::TempDir dir;
  const std::string file = dir.file("mountinfo");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qmtest::write_file(file, c.text);
    // Declared inside the loop, so that an error left by one case cannot satisfy the next.
    std::error_code ec;
    const std::vector<sys::mount_entry> table = sys::read_mount_table(ec, file.c_str());
    EXPECT_EQ(ec, std::error_code(EINVAL, std::system_category()));
    EXPECT_TRUE(table.empty());
  }
  // Blank lines are no lines at all.
  qmtest::write_file(file, "\n" + good + "\n");
  std::error_code ec;
  EXPECT_EQ(sys::read_mount_table(ec, file.c_str()).size(), 2u);
  EXPECT_FALSE(ec) << ec.message();
}

// A table that cannot be opened must set ec, since an empty result alone would look like a system
// without mounts.
TEST(MountTable, MissingFileIsAnError) {
  std::error_code ec;
  auto table = sys::read_mount_table(ec, "/nonexistent/mountinfo");
  EXPECT_TRUE(ec);
  EXPECT_TRUE(table.empty());
}

// The table and findmnt's listing are read one after the other, so the comparison holds as long as
// nothing is mounted or unmounted in between.
TEST(MountTable, AgreesWithFindmnt) {
  QM_REQUIRE_PROGRAM("findmnt");
  std::error_code ec;
  auto table = sys::read_mount_table(ec);
  ASSERT_FALSE(ec);
  // findmnt -r writes "\x20" for a space; these mounts have plain targets or are compared decoded.
  std::string listing = qmtest::check_output({"findmnt", "-rn", "-o", "ID,TARGET,FSTYPE"});
  std::map<uint64_t, std::string> expected;
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t end = listing.find('\n', pos);
    std::string line = listing.substr(pos, end - pos);
    // The last line may lack its line end. The substr above then stops at the end of the text, and
    // pos is set there to end the loop.
    pos = end == std::string::npos ? listing.size() : end + 1;
    // The target lies between the first and the last space: in "36 /mnt/x ext3" a is 2 and b is 9,
    // which gives the six characters "/mnt/x".
    size_t a = line.find(' '), b = line.rfind(' ');
    std::string target = line.substr(a + 1, b - a - 1);
    for (size_t x; (x = target.find("\\x20")) != std::string::npos;) target.replace(x, 4, " ");
    expected[std::stoull(line.substr(0, a))] = target + " " + line.substr(b + 1);
  }
  // Equal sizes rule out a mount that findmnt lists and the table lacks. The loop below covers the
  // other direction: operator[] makes an empty string for an unknown id, and that matches no
  // entry.
  ASSERT_EQ(table.size(), expected.size());
  for (const auto& e : table) EXPECT_EQ(expected[e.id], e.target + " " + e.fs_type);
}

TEST(MountPoint, AgreesWithStatAndFindmnt) {
  QM_REQUIRE_PROGRAM("findmnt");
  qmtest::TempDir dir;
  qmtest::write_file(dir.file("f"), "x");
  // The paths lie on different kinds of mount: the root, procfs, a device node and the temporary
  // directory with a file in it.
  for (std::string p : {std::string("/"), std::string("/proc/self/status"), std::string("/dev/null"),
                        dir.path(), dir.file("f")}) {
    SCOPED_TRACE(p);
    std::error_code ec;
    std::string mp = sys::mount_point_of(p.c_str(), ec);
    ASSERT_FALSE(ec) << ec.message();
    // The tools end their output with a line end, so one is added to the mount point before
    // comparing.
    EXPECT_EQ(mp + "\n", qmtest::check_output({"stat", "-c", "%m", p}));
    EXPECT_EQ(mp + "\n", qmtest::check_output({"findmnt", "-n", "-o", "TARGET", "-T", p}));
    // The fallback for kernels without mount ids agrees where no bind mount is involved.
    sys::file_stat st;
    // The fallback has no mount id to go by and needs the device number of the file, which is
    // taken here with links followed.
    sys::stat_file(p.c_str(), sys::links::follow, st, ec);
    EXPECT_EQ(sys::longest_mount_above(p.c_str(), st.device, ec), mp);
  }
  std::error_code ec;
  // A missing path gives an empty string and ENOENT, not the mount point of the folder it would be
  // in.
  EXPECT_TRUE(sys::mount_point_of(dir.file("missing").c_str(), ec).empty());
  EXPECT_EQ(ec.value(), ENOENT);
}

}  // namespace
