// diskutil with an HFS+ volume on a kernel without an HFS+ driver: the volume goes through the
// FUSE server (guestmount), whose machine has the driver. One read-write mount that writes a
// file and the root folder's file-manager information (the custom-icon flag, as the tool sets
// it; the server cannot carry it, so it is written to the device after the unmount), then one
// read-only mount that reads both back from the device.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bundle.h"
#include "platform/sys/extended_attributes.h"
#include "platform/sys/file_manager_info.h"
#include "platform/unique_descriptor.h"
#include "programs/hfsplus_format/hfsplus_format.h"
#include "tests/programs/run_diskutil.h"
#include "tests/support/command.h"
#include "tests/support/device_mounts_guard.h"
#include "tests/support/environment.h"
#include "tests/support/guestfs.h"
#include "tests/support/hfs_volume_sources.h"
#include "tests/support/hfs_checker.h"
#include "tests/support/loop_device.h"
#include "tests/support/temp_dir.h"

namespace {

namespace sys = platform::sys;

constexpr uint8_t custom_icon_bit = 0x04;  // byte 8 of the information

using qmtest::run_diskutil;

std::string only_mount_point(const std::string& device) {
  std::vector<std::string> points = qmtest::mount_points_of(device);
  EXPECT_EQ(points.size(), 1u);
  return points.empty() ? std::string() : points[0];
}

TEST(DiskutilGuestMount, JournaledHfsPlusIsWrittenThroughTheServerAndReadBack) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_GUESTFS();
  QM_REQUIRE_PROGRAM("guestmount");
  QM_REQUIRE_PROGRAM("fuser");
  qmtest::TempDir dir;
  // A journaled volume, as every recovery image holds.
  const std::string image = dir.file("volume.img");
  qmtest::format_or_throw({.target = image, .size = 64 << 20, .volume_name = "QM Recovery", .journaled = true});
  qmtest::LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  qmtest::DeviceMountsGuard guard({loop.device()});

  qmtest::CommandResult r = run_diskutil({"mount", loop.name()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string writable = only_mount_point(loop.device());
  ASSERT_FALSE(writable.empty());
  EXPECT_EQ(writable.rfind("/media/QM Recovery", 0), 0u) << writable;
  EXPECT_EQ(qmtest::check_output_trimmed({"findmnt", "-rn", "-o", "FSTYPE", writable}), "fuse.hfsplus");
  EXPECT_NE(qmtest::check_output({"findmnt", "-rn", "-o", "OPTIONS", writable}).find("user_id=0"), std::string::npos);

  qmtest::write_file(writable + "/hello.txt", "written through the server");
  // The platform's attributes of an HFS+ volume reach its catalog only in the "osx." namespace.
  EXPECT_EQ(sys::file_manager_info_attribute(writable.c_str()), "osx.com.apple.FinderInfo");
  // Zero bytes and all: the server could carry the value only up to its first zero byte.
  sys::file_manager_info info{};
  info[8] |= custom_icon_bit;
  info[31] = 0x5A;
  std::error_code ec;
  EXPECT_TRUE(sys::write_file_manager_info(writable.c_str(), info, ec)) << ec.message();
  sys::file_manager_info while_mounted{};
  EXPECT_TRUE(sys::read_file_manager_info(writable.c_str(), while_mounted, ec)) << ec.message();
  EXPECT_EQ(while_mounted, info);
  // Another binary value of the platform's is refused rather than stored cut short.
  const char fork[] = {'\x01', '\x00', '\x02'};
  EXPECT_FALSE(sys::write_platform_attribute({-1, (writable + "/hello.txt").c_str()}, "com.apple.ResourceFork", fork,
                                             sizeof fork, ec));
  EXPECT_EQ(ec.value(), ENOTSUP);

  r = run_diskutil({"unmount", writable});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The unmount returned after the server had ended: nothing holds the device any more.
  EXPECT_NE(qmtest::run({"fuser", "-s", loop.device()}).status, 0);
  EXPECT_TRUE(qmtest::mount_points_of(loop.device()).empty());
  EXPECT_FALSE(qmtest::path_exists(writable));
  std::vector<qmtest::HfsProblem> problems = qmtest::check_hfsplus(loop.device());
  EXPECT_TRUE(problems.empty()) << qmtest::describe(problems);

  r = run_diskutil({"mount", "readOnly", loop.device()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string readable = only_mount_point(loop.device());
  ASSERT_FALSE(readable.empty());
  EXPECT_NE(("," + qmtest::check_output_trimmed({"findmnt", "-rn", "-o", "OPTIONS", readable}) + ",").find(",ro,"),
            std::string::npos);
  EXPECT_EQ(qmtest::read_file(readable + "/hello.txt"), "written through the server");
  sys::file_manager_info read_back{};
  EXPECT_TRUE(sys::read_file_manager_info(readable.c_str(), read_back, ec)) << ec.message();
  EXPECT_EQ(read_back, info);
  platform::UniqueDescriptor refused(open((readable + "/new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  EXPECT_LT(refused.get(), 0);

  r = run_diskutil({"unmount", loop.name()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(qmtest::mount_points_of(loop.device()).empty());
}

}  // namespace
