// The links of a recovery volume as the injection meets them on HFS+ served by the file-system
// server (this kernel has no HFS+ driver): one mount for every link case, each a whole run of the
// built tool, since every mount costs about 25 s.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "programs/hfsplus_format/hfsplus_format.h"
#include "tests/programs/run_diskutil.h"
#include "tests/support/command.h"
#include "tests/support/device_mounts_guard.h"
#include "tests/support/environment.h"
#include "tests/support/guestfs.h"
#include "tests/support/hfs_volume_sources.h"
#include "tests/support/loop_device.h"
#include "tests/support/temp_dir.h"
#include "tests/tool/inject_cases.h"

namespace {

TEST(VolumeConfinementVm, EveryLinkCaseOnOneVolumeServedByTheServer) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_GUESTFS();
  QM_REQUIRE_PROGRAM("guestmount");
  QM_REQUIRE_PROGRAM("timeout");
  qmtest::TempDir dir;
  const std::string image = dir.file("volume.img");
  qmtest::format_or_throw({.target = image, .size = 64 << 20, .volume_name = "QM Links", .journaled = true});
  qmtest::LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  qmtest::DeviceMountsGuard guard({loop.device()});

  qmtest::CommandResult r = qmtest::run_diskutil({"mount", loop.name()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> points = qmtest::mount_points_of(loop.device());
  ASSERT_EQ(points.size(), 1u);
  const std::string root = points[0];
  ASSERT_EQ(qmtest::check_output_trimmed({"findmnt", "-rn", "-o", "FSTYPE", root}), "fuse.hfsplus");

  for (const injecttest::InjectCase& c : injecttest::volume_confinement_cases()) {
    const std::string name = c.name;
    // Pipes and names that are not UTF-8 have no place on HFS+; the device tier runs them.
    if (name.find("pipe") != std::string::npos || name.find("UTF-8") != std::string::npos) continue;
    qmtest::clear_folder(root);
    qmtest::TempDir source;
    // The server passes the file-manager information on only at the unmount: it is not read here.
    injecttest::run_case_by_command(c, root, source.path(), true);
  }
  r = qmtest::run_diskutil({"unmount", root});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
