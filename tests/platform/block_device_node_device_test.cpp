// The one node of a block device, from whatever names it, on a loop device with a partition:
// every name of the device gives its node under /dev and its number; anything else fails with
// the reason.
#include "platform/sys/block_device_node.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/environment.h"
#include "tests/support/loop_device.h"
#include "tests/support/temp_dir.h"

namespace {

namespace sys = platform::sys;

uint64_t device_number(const std::string& node) {
  struct stat st {};
  return stat(node.c_str(), &st) == 0 ? st.st_rdev : 0;
}

class BlockDeviceNode : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE_ROOT();
    QM_REQUIRE_PROGRAM("sfdisk");
    qmtest::make_gpt_image(dir_.file("disk.img"), 8 << 20, {2});
    loop_.emplace(dir_.file("disk.img"), 0, true);
    ASSERT_TRUE(loop_->ok());
    disk_ = loop_->device();
    partition_ = loop_->partition(1);
    ASSERT_NE(device_number(partition_), 0u) << partition_;
  }

  // The kernel name of a node under /dev.
  static std::string bare(const std::string& node) { return node.substr(std::strlen("/dev/")); }

  qmtest::TempDir dir_;
  std::optional<qmtest::LoopDevice> loop_;
  std::string disk_, partition_;
};

TEST_F(BlockDeviceNode, EveryNameOfADeviceGivesItsNodeAndNothingElseDoes) {
  const std::string link = dir_.file("by-id-link");
  ASSERT_EQ(symlink(partition_.c_str(), link.c_str()), 0);
  ASSERT_EQ(symlink(link.c_str(), dir_.file("link-to-link").c_str()), 0);
  ASSERT_EQ(symlink(dir_.file("gone").c_str(), dir_.file("dangling").c_str()), 0);
  // A node of the partition's number under another name, as someone may make one.
  ASSERT_EQ(mknod(dir_.file("node").c_str(), S_IFBLK | 0600, device_number(partition_)), 0);
  qmtest::write_file(dir_.file("file"), "no disk\n");

  struct Case {
    const char* what;
    std::string given;
    int error;
    std::string node;  // when found
  } cases[] = {
      {"the bare kernel name of a whole disk", bare(disk_), 0, disk_},
      {"the bare kernel name of a partition", bare(partition_), 0, partition_},
      {"its node", partition_, 0, partition_},
      {"a link to the node", link, 0, partition_},
      {"a link to a link", dir_.file("link-to-link"), 0, partition_},
      {"a node of its number elsewhere", dir_.file("node"), 0, partition_},
      {"a path through \"..\"", "/dev/../dev/" + bare(partition_), 0, partition_},
      {"a path relative to the working folder", std::filesystem::relative(partition_).string(), 0, partition_},
      {"the bare name of a character device", "null", EINVAL, ""},
      {"the node of a character device", "/dev/null", EINVAL, ""},
      {"a regular file", dir_.file("file"), EINVAL, ""},
      {"a folder", dir_.path(), EINVAL, ""},
      // Bare names too, but of folders: "/dev/.." is the root.
      {"the bare name \"..\"", "..", EINVAL, ""},
      {"the bare name \".\"", ".", EINVAL, ""},
      {"a bare name that no node has", "quillmore-no-such-device", ENOENT, ""},
      {"a link that leads nowhere", dir_.file("dangling"), ENOENT, ""},
      {"nothing", "", ENOENT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string node = "untouched";
    uint64_t number = 0;
    const int error = sys::canonical_block_device(c.given, node, number);
    EXPECT_EQ(error, c.error) << c.given << ": " << std::strerror(error);
    if (error != 0 || c.error != 0) continue;
    EXPECT_EQ(node, c.node) << c.given;
    EXPECT_EQ(number, device_number(c.node)) << c.given;
  }
}

// sysfs names the device by its number: where it knows no device of that number, or names one
// whose node under /dev is another device's (a name handed on) or missing, nothing is found.
TEST_F(BlockDeviceNode, ANumberThatSysfsDoesNotNameAsTheNodeIsNoDevice) {
  const uint64_t number = device_number(partition_);
  const std::string link =
      "dev/block/" + std::to_string(major(number)) + ":" + std::to_string(minor(number));
  struct Case {
    const char* what;
    std::optional<std::string> named;  // the name that sysfs gives the partition's number
  } cases[] = {
      {"no device of its number", std::nullopt},
      {"the name of another device", bare(disk_)},
      {"a name without a node", "quillmore-no-such-device"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = dir_.file("sys" + std::to_string(++n));
    std::filesystem::create_directories(root + "/dev/block");
    if (c.named) {
      ASSERT_EQ(symlink(("../../devices/virtual/block/" + *c.named).c_str(), (root + "/" + link).c_str()), 0);
    }
    std::string node;
    uint64_t found = 0;
    EXPECT_EQ(sys::canonical_block_device(partition_, node, found, root), ENODEV);
    EXPECT_EQ(sys::canonical_block_device(bare(partition_), node, found, root), ENODEV);
  }
  // The machine's own sysfs names it.
  std::string node;
  uint64_t found = 0;
  EXPECT_EQ(sys::canonical_block_device(partition_, node, found, sys::default_sysfs_root), 0);
  EXPECT_EQ(node, partition_);
}

}  // namespace
