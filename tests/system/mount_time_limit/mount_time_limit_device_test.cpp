// The whole tool on a machine whose file-system server never comes up (a fake over guestmount's
// fixed path, in a mount namespace of the run's own): once the image is found and the prepared
// drive's destination probed, the mount of its application volume ends at the server's start limit (set for the run, so that the test holds
// the machine's disks for seconds, not the default's five minutes), the run ends with its step's
// error line, and neither the server nor its machine, nor a mount or a mount folder, is left.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/volumes/guestmount_start_limit.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/fake_guestmount.h"
#include "tests/support/prepared_drive.h"
#include "tests/support/recovery_image.h"
#include "tests/support/source_disk.h"
#include "tests/support/temp_dir.h"
#include "tests/system/disk_commands_cases.h"

namespace qmtest {
namespace {

using namespace std::chrono_literals;

TEST(MountTimeLimit, ASourceVolumeWhoseServerNeverComesUpEndsTheRunAtTheLimit) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_FAKE_GUESTMOUNT();
  TempDir dir;
  PreparedDrive drive(dir.file("drive.img"));
  // The recovery image, on a volume that is mounted: the run reaches the source's mount only
  // after it has found the image and probed the destination.
  make_recovery_image(dir.file("BaseSystem.dmg"));
  SourceDisk source(dir.file("source.img"),
                    {.image = dir.file("BaseSystem.dmg"), .partitions = {{.mount_at = dir.file("volume")}}});
  FakeGuestmount fake(dir.file("fake"), FakeGuestmount::Kind::never_comes_up);

  const auto limit = 20s;
  const std::string setting = platform::volumes::guestmount_start_limit_variable + std::string("=20");
  const auto start = std::chrono::steady_clock::now();
  CommandResult r = run_quillmore_with_guestmount(fake, {"auto_clone_inject"}, {setting});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(last_protocol_line(r.out), "ERROR,4,Failed to find source app.") << r.out;
  EXPECT_EQ(fake.runs(), 1u);
  EXPECT_GE(took, limit);
  EXPECT_LT(took, limit + 60s);
  EXPECT_EQ(fake.left_running(), "");
  EXPECT_EQ(partition_mounts(drive.device()), std::vector<std::string>{});
  EXPECT_EQ(fake.left_in_media(), std::vector<std::string>{}) << "no mount folder is left";
}

}  // namespace
}  // namespace qmtest
