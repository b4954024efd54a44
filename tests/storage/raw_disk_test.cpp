/*
 * Checks KV::RawDisk against temporary files: how a name becomes a path, what open() leaves in the
 * descriptor, error and geometry fields, and what close() does. A plain handle refuses regular
 * files, so tests that need one accepted call RawDiskImageFiles::allow on the handle after
 * constructing it and before open(). The tests share no handles or files.
 */
#include "storage/raw_disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "platform/device_names.h"
#include "tests/support/log_capture.h"
#include "tests/support/raw_disk_image_files.h"
#include "tests/support/temp_dir.h"

namespace {

// In this table a name with a slash is kept, so "./image" stays relative, while a bare "sdb1"
// gains "/dev/". The empty name stays empty instead of turning into the folder "/dev/".
TEST(RawDiskNames, KernelNamesBecomeDevicePathsAndPathsStayAsGiven) {
  struct Case {
    std::string name;
    std::string path;
  } cases[] = {
      {"sdb", "/dev/sdb"},
      {"sdb1", "/dev/sdb1"},
      {"loop3p2", "/dev/loop3p2"},
      {"nvme0n1p2", "/dev/nvme0n1p2"},
      {"/dev/sdb", "/dev/sdb"},
      {"/tmp/image.dmg", "/tmp/image.dmg"},
      {"./image", "./image"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KV::RawDisk(c.name).path, c.path) << c.name;
    EXPECT_EQ(platform::raw_disk_open_path(c.name), c.path) << c.name;
  }
  EXPECT_EQ(platform::raw_device_path("sdb1"), platform::device_path("sdb1"));
}

// Constructing a handle for a missing path reports no error, because nothing is opened until
// open() is called.
TEST(RawDisk, NewHandleHasNoDescriptorAndNoGeometry) {
  KV::RawDisk disk("/nonexistent");
  EXPECT_EQ(disk.fd, -1);
  EXPECT_EQ(disk.error, 0);
  EXPECT_EQ(disk.blockSize, 0u);
  EXPECT_EQ(disk.blockCount, 0u);
  EXPECT_EQ(disk.maxTransfer, 0u);
}

// A regular file is no disk, for reading or writing: a mistyped destination would be overwritten.
TEST(RawDisk, ARegularFileIsRefusedWithItsDescriptorLeftOpen) {
  qmtest::TempDir dir;
  const std::string file = dir.file("disk.img");
  const std::string bytes(512 * 9, 'x');
  qmtest::write_file(file, bytes);
  for (int flags : {O_RDONLY, O_WRONLY, O_RDWR}) {
    SCOPED_TRACE(flags);
    KV::RawDisk disk(file);
    EXPECT_FALSE(disk.open(flags));
    EXPECT_EQ(disk.error, EINVAL);
    // The refusal comes after a descriptor was obtained, so fd >= 0 does not mean that open()
    // succeeded.
    EXPECT_GE(disk.fd, 0);
    EXPECT_EQ(disk.blockCount, 0u);
  }
  // Unchanged bytes show that the refused writable opens did not truncate the file either.
  EXPECT_EQ(qmtest::read_file(file), bytes);
}

TEST(RawDisk, AnImageFileOfTheTestsHas512ByteBlocksAndTheDefaultTransfer) {
  qmtest::TempDir dir;
  const std::string file = dir.file("disk.img");
  qmtest::write_file(file, std::string(512 * 9 + 100, 'x'));  // a partial last block is not counted
  KV::RawDisk disk(file);
  KV::RawDiskImageFiles::allow(disk);
  ASSERT_TRUE(disk.open(O_RDONLY)) << disk.error;
  EXPECT_GE(disk.fd, 0);
  EXPECT_EQ(disk.error, 0);
  EXPECT_EQ(disk.blockSize, 512u);
  // The file has 4708 bytes: nine blocks of 512 make 4608, and the last 100 bytes fill no block.
  EXPECT_EQ(disk.blockCount, 9u);
  EXPECT_EQ(disk.maxTransfer, KV::RawDisk::kDefaultMaxTransfer);
  // Close-on-exec keeps programs started by this process from inheriting the disk's descriptor.
  EXPECT_NE(fcntl(disk.fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST(RawDisk, OpenFailuresLeaveTheReasonInError) {
  qmtest::TempDir dir;
  const std::string empty = dir.file("empty.img");
  qmtest::write_file(empty, "");
  struct Case {
    std::string what;
    std::string name;
    int error;
    bool descriptorStaysOpen;
  } cases[] = {
      {"missing file", dir.file("missing"), ENOENT, false},
      {"empty name", "", ENOENT, false},
      {"character device", "/dev/null", EINVAL, true},
      {"folder", dir.path(), EINVAL, true},
      {"zero-length file", empty, EINVAL, true},
  };
  for (const Case& c : cases) {
    KV::RawDisk disk(c.name);
    // With regular files allowed, the zero-length file is refused for having no whole block, not
    // for being a regular file.
    KV::RawDiskImageFiles::allow(disk);
    EXPECT_FALSE(disk.open(O_RDONLY)) << c.what;
    EXPECT_EQ(disk.error, c.error) << c.what;
    EXPECT_EQ(disk.fd >= 0, c.descriptorStaysOpen) << c.what;
  }
}

TEST(RawDisk, ZeroGeometryIsLoggedAsAWarning) {
  qmtest::TempDir dir;
  const std::string file = dir.file("short.img");
  // 100 bytes hold no whole 512-byte block, hence the "512, 0" (block size, block count) in the
  // message below.
  qmtest::write_file(file, std::string(100, 'x'));
  qmtest::LogCapture log;
  KV::RawDisk disk(file);
  KV::RawDiskImageFiles::allow(disk);
  EXPECT_FALSE(disk.open(O_RDONLY));
  EXPECT_EQ(log.text(), "[2] " + file + ": Failed to get drive block counts: 512, 0\n");
}

TEST(RawDisk, OpeningAgainClosesTheFirstDescriptor) {
  qmtest::TempDir dir;
  const std::string file = dir.file("disk.img");
  qmtest::write_file(file, std::string(4096, 'x'));
  KV::RawDisk disk(file);
  KV::RawDiskImageFiles::allow(disk);
  ASSERT_TRUE(disk.open(O_RDONLY));
  const int first = disk.fd;
  ASSERT_TRUE(disk.open(O_RDWR));
  // The lowest free number is taken again only when the first descriptor was closed.
  EXPECT_EQ(disk.fd, first);
  // An equal number would also result if the second open() had done nothing; the new access mode
  // rules that out.
  EXPECT_EQ(fcntl(disk.fd, F_GETFL) & O_ACCMODE, O_RDWR);
}

TEST(RawDisk, WritesThroughTheDescriptorReachTheFileByClose) {
  qmtest::TempDir dir;
  const std::string file = dir.file("disk.img");
  qmtest::write_file(file, std::string(4096, '\0'));
  {
    KV::RawDisk disk(file);
    KV::RawDiskImageFiles::allow(disk);
    ASSERT_TRUE(disk.open(O_RDWR));
    // Writes go straight to the descriptor, not through a method of the handle; offset 1024 is the
    // start of block 2.
    ASSERT_EQ(pwrite(disk.fd, "data", 4, 1024), 4);
    EXPECT_TRUE(disk.close());
    EXPECT_EQ(disk.fd, -1);
    EXPECT_TRUE(disk.close());  // nothing left to close
  }
  EXPECT_EQ(qmtest::read_file(file).substr(1024, 4), "data");
}

}  // namespace
