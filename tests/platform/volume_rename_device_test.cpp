// Renaming the volumes of loop devices, each kind with its own tool, checked with blkid -p: ext4
// mounted and not, FAT, HFS+ written by the project's formatter (and checked whole afterwards),
// and what is refused.
#include "platform/diskarb/volume_rename.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include "programs/hfsplus_format/hfsplus_format.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/hfs_checker.h"
#include "tests/support/loop_device.h"
#include "tests/support/mount.h"
#include "tests/support/oracle_tools.h"
#include "tests/support/temp_dir.h"

namespace {

namespace da = platform::diskarb;

// Tests put a file system on the loop device that SetUp attaches, rename it with da::rename_volume
// by the device's short name and compare the errno value returned. label() then probes the device
// itself, so a refusal is also shown to have left the old name in place. A mounted volume is
// either mounted for real or only claimed by a table from mounted_table(), handed over in
// RenameTools. Formatting comes before a rename that should succeed, as a blank device gives
// ENOTSUP.
class VolumeRenameDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE_ROOT();
    qmtest::make_sparse_file(dir_.file("volume.img"), 128 << 20);  // btrfs needs 114 MiB
    loop_ = std::make_unique<qmtest::LoopDevice>(dir_.file("volume.img"));
    ASSERT_TRUE(loop_->ok());
  }

  std::string label() { return qmtest::blkid_probe(loop_->device())["LABEL"]; }

  // The device path goes last, so `mkfs` holds only the program and its options. A failed ASSERT
  // here leaves this helper but not the test that called it.
  void format(const std::vector<std::string>& mkfs) {
    std::vector<std::string> argv = mkfs;
    argv.push_back(loop_->device());
    qmtest::CommandResult r = qmtest::run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // A mount table in which the volume is mounted, the way `line` says ("%d" stands for the
  // device's number, "%s" for its path).
  std::string mounted_table(std::string line) {
    struct stat st;
    EXPECT_EQ(stat(loop_->device().c_str(), &st), 0);
    const std::string number = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    // Only the first "%d" is replaced, with a number such as 7:0; a line without one stays as it
    // is.
    if (auto at = line.find("%d"); at != std::string::npos) line.replace(at, 2, number);
    if (auto at = line.find("%s"); at != std::string::npos) line.replace(at, 2, loop_->device());
    const std::string table = dir_.file("mountinfo");
    // The added line names mount 21, the root written here, as its parent.
    qmtest::write_file(table, "21 1 254:0 / / rw - ext4 /dev/vda rw\n" + line + "\n");
    return table;
  }

  // Declared before loop_, so it is destroyed after it: the device goes before the folder that
  // holds its image.
  qmtest::TempDir dir_;
  std::unique_ptr<qmtest::LoopDevice> loop_;
};

TEST_F(VolumeRenameDevice, Ext4IsRenamedMountedOrNot) {
  QM_REQUIRE_PROGRAM("mkfs.ext4");
  format({"mkfs.ext4", "-q", "-L", "Old"});
  ASSERT_EQ(da::rename_volume(loop_->name(), "Sixteen bytes ok"), 0);
  EXPECT_EQ(label(), "Sixteen bytes ok");
  // An ext4 label holds 16 bytes and this name has 17; it is refused, not cut short.
  EXPECT_EQ(da::rename_volume(loop_->name(), "Seventeen bytes!!"), EINVAL);
  EXPECT_EQ(label(), "Sixteen bytes ok");

  qmtest::TempDir mount_point;
  {
    qmtest::Mount mount(loop_->device(), mount_point.path(), "ext4");
    ASSERT_TRUE(mount.ok());
    ASSERT_EQ(da::rename_volume(loop_->name(), "-n Online"), 0);
    EXPECT_EQ(label(), "-n Online");
  }
  // The mounted file system keeps its own superblock in memory, and writing that back at unmount
  // could have restored the old label.
  EXPECT_EQ(label(), "-n Online") << "the unmount keeps it";
}

TEST_F(VolumeRenameDevice, FatIsRenamedOnlyUnmounted) {
  QM_REQUIRE_PROGRAM("mkfs.fat");
  format({"mkfs.fat", "-n", "OLD"});
  ASSERT_EQ(da::rename_volume(loop_->name(), "-R"), 0) << "a name, not an option";
  EXPECT_EQ(label(), "-R");
  // Twelve bytes, one more than a FAT label holds.
  EXPECT_EQ(da::rename_volume(loop_->name(), "TWELVE BYTES"), EINVAL);

  da::RenameTools tools;
  const std::string table = mounted_table("40 21 %d / /media/OLD rw - vfat %s rw");
  tools.mountinfo = table.c_str();
  // Nothing is really mounted here: EBUSY comes from the table alone.
  EXPECT_EQ(da::rename_volume(loop_->name(), "NEW", nullptr, tools), EBUSY);
  EXPECT_EQ(label(), "-R");
}

TEST_F(VolumeRenameDevice, HfsPlusIsRenamedInPlaceUpToItsNamesLength) {
  hfsplus::FormatOptions options;
  options.target = loop_->device();
  options.volume_name = "Untitled Volume";
  options.journaled = true;
  hfsplus::FormatReport report;
  std::string error;
  ASSERT_TRUE(hfsplus::format_volume(options, report, error)) << error;

  ASSERT_EQ(da::rename_volume(loop_->name(), "Ondavia Rescue!"), 0);
  EXPECT_EQ(label(), "Ondavia Rescue!");
  ASSERT_EQ(da::rename_volume(loop_->name(), "Ondavia"), 0) << "shorter: padded";
  EXPECT_EQ(label(), "Ondavia");
  // 30 characters, where the volume was formatted with a name of 15.
  EXPECT_EQ(da::rename_volume(loop_->name(), "A name longer than the old one"), EINVAL);
  EXPECT_EQ(label(), "Ondavia");
  EXPECT_EQ(qmtest::describe(qmtest::check_hfsplus(loop_->device())), "");

  // Mounted through a FUSE server, which the kernel's exclusive open would not notice.
  da::RenameTools tools;
  // 0:52 is not the loop device's number, so only the source path ties this row to it.
  const std::string table = mounted_table("41 21 0:52 / /media/Ondavia rw - fuse.hfsplus %s rw,user_id=0");
  tools.mountinfo = table.c_str();
  EXPECT_EQ(da::rename_volume(loop_->name(), "Other", nullptr, tools), EBUSY);
  EXPECT_EQ(label(), "Ondavia");
}

TEST_F(VolumeRenameDevice, OtherFileSystemsAndMissingProgramsAreNotSupported) {
  QM_REQUIRE_PROGRAM("mkfs.ext4");
  QM_REQUIRE_PROGRAM("mkfs.btrfs");
  EXPECT_EQ(da::rename_volume(loop_->name(), "Data"), ENOTSUP) << "nothing on the device";
  format({"mkfs.ext4", "-q", "-L", "Old"});
  da::RenameTools tools;
  tools.e2label = dir_.file("no-such-program");
  EXPECT_EQ(da::rename_volume(loop_->name(), "Data", nullptr, tools), ENOTSUP);
  // Without -f, mkfs.btrfs would refuse to overwrite the ext4 just made.
  format({"mkfs.btrfs", "-q", "-f", "-L", "Old"});
  EXPECT_EQ(da::rename_volume(loop_->name(), "Data"), ENOTSUP);
  EXPECT_EQ(label(), "Old");
}

TEST_F(VolumeRenameDevice, AFailingProgramIsReportedWithItsOutput) {
  QM_REQUIRE_PROGRAM("mkfs.ext4");
  format({"mkfs.ext4", "-q", "-L", "Old"});
  qmtest::write_file(dir_.file("failing"), "#!/bin/sh\necho 'cannot write the superblock'\nexit 1\n");
  ASSERT_EQ(chmod(dir_.file("failing").c_str(), 0755), 0);
  da::RenameTools tools;
  tools.e2label = dir_.file("failing");
  std::string message;
  // EIO tells a program that ran and failed from one that is missing, which gives ENOTSUP.
  EXPECT_EQ(da::rename_volume(loop_->name(), "Data", &message, tools), EIO);
  EXPECT_NE(message.find("cannot write the superblock"), std::string::npos) << message;
  EXPECT_EQ(label(), "Old");
}

}  // namespace
