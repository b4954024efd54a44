// The sysfs reader: links followed inside its root, bounded reads, strict numbers.
#include "platform/iokit/sysfs_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/descriptors.h"
#include "tests/support/temp_dir.h"

namespace {

namespace io = platform::iokit;

class SysfsReaderTest : public testing::Test {
 protected:
  // Parents are made before children because mkdir creates one level at a time. The folder beside
  // the root holds a real file, so a path that escaped would return its text instead of failing
  // for want of a file.
  void SetUp() override {
    root_ = dir_.file("sys");
    outside_ = dir_.file("outside");
    mkdir(root_.c_str(), 0755);
    mkdir(outside_.c_str(), 0755);
    mkdir((root_ + "/devices").c_str(), 0755);
    mkdir((root_ + "/devices/disk").c_str(), 0755);
    mkdir((root_ + "/class").c_str(), 0755);
    qmtest::write_file(outside_ + "/secret", "outside\n");
    qmtest::write_file(root_ + "/devices/disk/size", "2048\n");
  }

  // The target is stored as written and only the link's own place is taken from the root. The
  // function has to return void because ASSERT_EQ leaves it with a plain return.
  void link(const std::string& target, const std::string& at) {
    ASSERT_EQ(symlink(target.c_str(), (root_ + "/" + at).c_str()), 0) << at;
  }

  qmtest::TempDir dir_{qmtest::TempDir::Place::memory};
  std::string root_, outside_;
};

TEST_F(SysfsReaderTest, FollowsLinksInsideTheRoot) {
  link("../devices/disk", "class/disk");
  // However many levels a link climbs, it stops at the root: "outside" is not reached.
  link("../../../../outside", "class/escape");
  // An absolute target is counted from the reader's root, not from the root of the machine.
  link("/devices/disk", "class/absolute");
  io::SysfsReader sysfs(root_);
  EXPECT_EQ(sysfs.resolve("class/disk"), "devices/disk");
  EXPECT_EQ(sysfs.read_number("class/disk/size"), 2048u);
  // Resolving does not require the end of the path to exist: the climb is cut at the root and
  // leaves "outside/secret" below it, where no such file was made. Reading it then finds nothing.
  EXPECT_EQ(sysfs.resolve("class/escape/secret"), "outside/secret");
  EXPECT_FALSE(sysfs.read_text("class/escape/secret"));
  EXPECT_FALSE(sysfs.read_text("../outside/secret"));
  EXPECT_EQ(sysfs.read_number("class/absolute/size"), 2048u);
  EXPECT_EQ(sysfs.link_name("class/disk"), "disk");
  EXPECT_FALSE(sysfs.link_name("devices/disk/size"));
  EXPECT_EQ(io::SysfsReader(root_ + "/").resolve("devices//disk/./"), "devices/disk");
}

TEST_F(SysfsReaderTest, LinkLoopsResolveToNothing) {
  link("b", "class/a");
  link("a", "class/b");
  // This link never returns to an earlier path but grows with each step: self/x, self/x/x and so
  // on. Comparing with paths already seen would not end it; a bound on the links followed does.
  link("self/x", "class/self");
  io::SysfsReader sysfs(root_);
  EXPECT_FALSE(sysfs.resolve("class/a"));
  EXPECT_FALSE(sysfs.read_text("class/a/size"));
  EXPECT_FALSE(sysfs.resolve("class/self"));
  EXPECT_TRUE(sysfs.list("class/a").empty());
  EXPECT_FALSE(sysfs.is_folder("class/a"));
}

TEST_F(SysfsReaderTest, ReadsAreBoundedAndNumbersStrict) {
  qmtest::write_file(root_ + "/devices/disk/big", std::string(5000, 'x'));
  qmtest::write_file(root_ + "/devices/disk/model", "Halden  \n");
  struct Case {
    // A std::string with an explicit length keeps the NUL in the row of seven bytes, where a plain
    // C string would end after "12".
    std::string text;
    bool number;
    uint64_t value;
  };
  // The kernel writes digits and a line end; anything else is no number.
  const Case numbers[] = {
      {"42\n", true, 42},
      {"42", true, 42},
      {"007\n", true, 7},
      {"18446744073709551615\n", true, UINT64_MAX},
      {" 42\n", false, 0},
      {"42 \n", false, 0},
      {"42\n\n", false, 0},
      {"1 2\n", false, 0},
      {std::string("12\0 34\n", 7), false, 0},
      {"12abc\n", false, 0},
      {"-1\n", false, 0},
      {"+1\n", false, 0},
      {"\n", false, 0},
      {"0x10\n", false, 0},
      {"18446744073709551616\n", false, 0},
  };
  io::SysfsReader sysfs(root_);
  EXPECT_FALSE(sysfs.read_text("devices/disk/big"));
  // The limit is inclusive: 5000 bytes pass a limit of 5000, while the default limit refuses the
  // same file rather than cutting it short.
  EXPECT_EQ(sysfs.read_text("devices/disk/big", 5000)->size(), 5000u);
  // The raw read drops only the line end; the text read drops the blanks before it as well.
  EXPECT_EQ(sysfs.read_raw("devices/disk/model"), "Halden  ");
  EXPECT_EQ(sysfs.read_text("devices/disk/model"), "Halden");
  EXPECT_FALSE(sysfs.read_text("devices/disk/missing"));
  for (const auto& c : numbers) {
    qmtest::write_file(root_ + "/devices/disk/n", c.text);
    // A fresh code for each row, because an error once set stays and would be blamed on later
    // rows.
    std::error_code ec;
    auto value = sysfs.read_number("devices/disk/n", ec);
    EXPECT_EQ(value.has_value(), c.number) << c.text;
    EXPECT_FALSE(ec) << c.text << ": a value that is no number is no failed read";
    if (c.number && value) {
      EXPECT_EQ(*value, c.value) << c.text;
    }
  }
}

// What is not there is no failure; what cannot be read is, and each call that met it says so.
TEST_F(SysfsReaderTest, TellsWhatIsNotThereFromWhatCannotBeRead) {
  io::SysfsReader sysfs(root_);
  std::error_code ec;
  EXPECT_FALSE(sysfs.read_number("devices/disk/missing", ec));
  EXPECT_FALSE(sysfs.read_number("devices/missing/size", ec));
  // A path that goes on below a regular file counts as not there, like a missing name.
  EXPECT_FALSE(sysfs.read_number("devices/disk/size/under-a-file", ec));
  EXPECT_TRUE(sysfs.list("devices/missing", ec).empty());
  EXPECT_FALSE(sysfs.is_folder("devices/missing", ec));
  EXPECT_FALSE(sysfs.identity("devices/missing", ec));
  EXPECT_FALSE(sysfs.exists("devices/missing", ec));
  EXPECT_FALSE(ec) << ec.message();

  // A read that fails (here the attribute is a folder) is an error, and one error stays.
  mkdir((root_ + "/devices/disk/odd").c_str(), 0755);
  EXPECT_FALSE(sysfs.read_number("devices/disk/odd", ec));
  EXPECT_EQ(ec, std::error_code(EISDIR, std::generic_category()));
  // A read that succeeds leaves the earlier error in place, so a caller can make several calls
  // with one code and check it once at the end.
  EXPECT_EQ(sysfs.read_number("devices/disk/size", ec), 2048u);
  EXPECT_EQ(ec, std::error_code(EISDIR, std::generic_category()));

  // Out of descriptors, a folder cannot be listed nor a file read.
  std::error_code listing, reading;
  {
    // The shortage lasts only for this block, so that the listing after it works again. Each call
    // has its own code, since a shared one would keep the first error and hide whether the second
    // call reported anything.
    qmtest::DescriptorShortage shortage;
    ASSERT_TRUE(shortage.active());
    EXPECT_TRUE(sysfs.list("devices/disk", listing).empty());
    EXPECT_FALSE(sysfs.read_number("devices/disk/size", reading));
  }
  EXPECT_EQ(listing, std::error_code(EMFILE, std::generic_category()));
  EXPECT_EQ(reading, std::error_code(EMFILE, std::generic_category()));
  // The two names are "size" from the set-up and the "odd" folder made above.
  EXPECT_EQ(sysfs.list("devices/disk").size(), 2u);
}

// A folder is listed whole however many names it holds, and a walk over it stops when asked.
TEST_F(SysfsReaderTest, ListsLargeFoldersWholeAndWalksThemWithoutKeepingNames) {
  const std::string folder = root_ + "/devices/many";
  mkdir(folder.c_str(), 0755);
  constexpr int count = 5000;
  for (int i = 0; i < count; ++i) qmtest::write_file(folder + "/n" + std::to_string(i), "");
  io::SysfsReader sysfs(root_);
  const std::vector<std::string> names = sysfs.list("devices/many");
  ASSERT_EQ(names.size(), size_t{count});
  // The order is that of text, not of numbers: "n10" comes before "n2".
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.front(), "n0");

  int visited = 0;
  // The callback returns true for the first two names and false at the third, which ends the walk.
  // Stopping early still counts as success; false is for a folder that could not be walked, as
  // with the missing one below.
  EXPECT_TRUE(sysfs.for_each_name("devices/many", [&](const std::string&) { return ++visited < 3; }));
  EXPECT_EQ(visited, 3);
  EXPECT_FALSE(sysfs.for_each_name("devices/missing", [](const std::string&) { return true; }));
}

}  // namespace
