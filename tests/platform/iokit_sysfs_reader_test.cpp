// The sysfs reader: links followed inside its root, bounded reads, strict numbers.
#include "platform/iokit/sysfs_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

namespace io = platform::iokit;

class SysfsReaderTest : public testing::Test {
 protected:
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
  link("/devices/disk", "class/absolute");
  io::SysfsReader sysfs(root_);
  EXPECT_EQ(sysfs.resolve("class/disk"), "devices/disk");
  EXPECT_EQ(sysfs.read_number("class/disk/size"), 2048u);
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
    const char* text;
    bool number;
    uint64_t value;
  };
  const Case numbers[] = {
      {" 42 \n", true, 42},     {"12abc\n", false, 0}, {"-1\n", false, 0},  {"\n", false, 0},
      {"0x10\n", false, 0},     {"18446744073709551615\n", true, UINT64_MAX}, {"18446744073709551616\n", false, 0},
  };
  io::SysfsReader sysfs(root_);
  EXPECT_FALSE(sysfs.read_text("devices/disk/big"));
  EXPECT_EQ(sysfs.read_text("devices/disk/big", 5000)->size(), 5000u);
  EXPECT_EQ(sysfs.read_raw("devices/disk/model"), "Halden  ");
  EXPECT_EQ(sysfs.read_text("devices/disk/model"), "Halden");
  EXPECT_FALSE(sysfs.read_text("devices/disk/missing"));
  for (const auto& c : numbers) {
    qmtest::write_file(root_ + "/devices/disk/n", c.text);
    auto value = sysfs.read_number("devices/disk/n");
    EXPECT_EQ(value.has_value(), c.number) << c.text;
    if (c.number && value) {
      EXPECT_EQ(*value, c.value) << c.text;
    }
  }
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
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.front(), "n0");

  int visited = 0;
  EXPECT_TRUE(sysfs.for_each_name("devices/many", [&](const std::string&) { return ++visited < 3; }));
  EXPECT_EQ(visited, 3);
  EXPECT_FALSE(sysfs.for_each_name("devices/missing", [](const std::string&) { return true; }));
}

}  // namespace
