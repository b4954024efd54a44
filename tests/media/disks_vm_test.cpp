// An HFS+ volume mounted and unmounted through the disk service on a kernel without an HFS+
// driver: the mount goes through the FUSE server (guestmount), made by root of the volume's
// device, so the registry takes it for that device; the unmount waits for the server to end.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "foundation/disk_manager_lock.h"
#include "media/disks_manager.h"
#include "media/media_controller.h"
#include "media/volumes.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/testing.h"
#include "programs/hfsplus_format/hfsplus_format.h"
#include "tests/support/command.h"
#include "tests/support/device_mounts_guard.h"
#include "tests/support/environment.h"
#include "tests/support/guestfs.h"
#include "tests/support/hfs_volume_sources.h"
#include "tests/support/loop_device.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Runs the main run loop until `done` or `limit` has passed.
bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  // The condition is tested before the time, so one that already holds passes without running the
  // loop. A call can outlast `limit` by the slice that was under way when the time ran out.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Short slices let `done` be asked again about four times a second, while the main loop keeps
    // handling its work, which a plain sleep would not do.
    platform::runtime::RunLoop::main()->run_for(platform::from_seconds(0.25));
  }
  return true;
}

TEST(DisksGuestMount, AnHFSPlusVolumeIsMountedAndUnmountedThroughTheServer) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_GUESTFS();
  QM_REQUIRE_PROGRAM("guestmount");
  QM_REQUIRE_PROGRAM("findmnt");
  // Real time, since guestmount is a separate process that a virtual clock would not hurry. The
  // optional lets the runtime be ended by hand below, before the controller is reset.
  std::optional<platform::runtime::testing::ScopedRuntime> runtime(std::in_place, platform::runtime::testing::ClockMode::real);
  KVMediaController::setEnvironmentForTesting(KVMediaDefaultEnvironment());
  qmtest::TempDir dir;
  hfsplus::FormatOptions format;
  format.target = dir.file("volume.img");
  format.size = 32 << 20;
  format.volume_name = "Served Volume";
  qmtest::format_or_throw(format);
  qmtest::LoopDevice loop(format.target);
  ASSERT_TRUE(loop.ok());
  // Declared after the loop device and so destroyed before it, also when an assertion leaves the
  // test early.
  qmtest::DeviceMountsGuard guard({loop.device()});

  std::shared_ptr<KVMediaController> controller = KVMediaController::mediaController();
  ASSERT_TRUE(controller);
  ASSERT_TRUE(runUntil([&] { return controller->mediaWithBSDName(loop.name()) != nullptr; }, 10s));
  std::shared_ptr<KVMedia> volume = controller->mediaWithBSDName(loop.name());
  // Zero says only that the mount was started: the volume counts as mounted later, once the main
  // loop has run, hence the wait that follows.
  ASSERT_EQ(controller->mount(volume, std::nullopt, 0), 0);
  ASSERT_TRUE(runUntil([&] { return volume->isMounted(); }, 120s));
  EXPECT_EQ(qmtest::check_output_trimmed({"findmnt", "-rn", "-o", "FSTYPE", "--source", loop.device()}), "fuse.hfsplus");
  EXPECT_EQ(volume->mountPoint().value_or(""),
            qmtest::check_output_trimmed({"findmnt", "-n", "-o", "TARGET", "--source", loop.device()}));
  // Points into `disks`, which has to stay alive and unchanged until the unmount below has used
  // the record.
  const KV::Disk* record = nullptr;
  const std::vector<KV::Disk> disks = KV::get_disks();
  for (const KV::Disk& disk : disks)
    if (disk.devicePath == loop.device()) record = &disk;
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->mounted);
  // The "-" makes a missing mount point fail here: with an empty fallback it would equal a record
  // whose mount point is empty.
  EXPECT_EQ(record->mountPoint, volume->mountPoint().value_or("-"));
  bool listed = false;
  for (const KV::Volume& v : VolumesPlatform_())
    if (v.mountPoint == volume->mountPoint()) listed = v.rawDevicePath == loop.device();
  EXPECT_TRUE(listed) << "a root-made FUSE mount of a block device is a local volume of that device";

  {
    // The lock covers only the start of the unmount, and the block gives it up before the main
    // loop runs again.
    std::lock_guard lock(KV::disk_manager_lock);
    EXPECT_TRUE(KVDisksManagerOSX::shared()->unmount(record));
  }
  ASSERT_TRUE(runUntil([&] { return !volume->isMounted(); }, 120s));
  // findmnt exits with 1 when no mount matches, so the kernel's own table confirms what the
  // registry says.
  EXPECT_EQ(qmtest::run({"findmnt", "-rn", "--source", loop.device()}).status, 1);

  // Teardown goes in order: the disks manager first, then the links between parents and children,
  // then this test's own references, and only then the runtime and the controller.
  KVDisksManagerOSX::resetForTesting();
  for (const std::shared_ptr<KVMedia>& media : controller->media())
    if (std::shared_ptr<KVMedia> parent = media->parent()) parent->remChild(media);
  volume.reset();
  controller.reset();
  runtime.reset();
  KVMediaController::resetForTesting();
}

}  // namespace
