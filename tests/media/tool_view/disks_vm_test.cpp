// HFS+ and HFSX volumes mounted and unmounted through the disk service on a kernel without an
// HFS+ driver: the mount goes through the FUSE server (guestmount), made by root of the volume's
// device, so the registry takes it for that device and reads the volume's own header through the
// mount (its variant, name and counts); the unmount waits for the server to end, and the name is
// read from the device's description again. One mount per variant: each costs a server's start.
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "foundation/disk_manager_lock.h"
#include "media/tool_view/disks_manager.h"
#include "media/registry/media_controller.h"
#include "media/tool_view/volumes.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/testing.h"
#include "programs/hfsplus_format/hfsplus_format.h"
#include "tests/media/live_registry.h"
#include "tests/media/media_fakes.h"
#include "tests/support/big_endian.h"
#include "tests/support/command.h"
#include "tests/support/device_mounts_guard.h"
#include "tests/support/environment.h"
#include "tests/support/guestfs.h"
#include "tests/support/hfs_volume_sources.h"
#include "tests/support/loop_device.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

using DisksGuestMount = LiveRegistryTest;

TEST_F(DisksGuestMount, HFSPlusAndHFSXVolumesAreMountedReadAndUnmountedThroughTheServer) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_GUESTFS();
  QM_REQUIRE_PROGRAM("guestmount");
  QM_REQUIRE_PROGRAM("findmnt");
  struct Variant {
    const char* what;
    bool caseSensitive, journaled;
    int32_t fsType;         // the variant, which only the volume itself tells
    uint32_t capabilities;  // its format capabilities
  } variants[] = {
      {"HFS+", false, false, 3, 0x200},
      {"journaled HFSX", true, true, 5, 0x318},
  };
  // The medium of the last variant: its loop device's name may come back for the next one.
  std::weak_ptr<KVMedia> previous;
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.what);
    qmtest::TempDir dir;
    hfsplus::FormatOptions format;
    format.target = dir.file("volume.img");
    format.size = 32 << 20;
    format.volume_name = std::string("Served ") + v.what;
    format.case_sensitive = v.caseSensitive;
    format.journaled = v.journaled;
    qmtest::format_or_throw(format);
    qmtest::LoopDevice loop(format.target);
    ASSERT_TRUE(loop.ok());
    qmtest::DeviceMountsGuard guard({loop.device()});

    ASSERT_TRUE(registeredMedium(loop.name()));
    ASSERT_TRUE(runUntil([&] {
      std::shared_ptr<KVMedia> found = controller_->mediaWithBSDName(loop.name());
      return found && found != previous.lock();
    }, 10s));
    std::shared_ptr<KVMedia> volume = controller_->mediaWithBSDName(loop.name());
    previous = volume;
    NotificationRecorder recorder;
    ASSERT_EQ(controller_->mount(volume, std::nullopt, 0), 0);
    // The notice comes once the volume has been read.
    ASSERT_TRUE(runUntil([&] { return count(noticesOf(recorder, loop.name()), "KVMediaNotificationMounted") == 1; }, 120s));
    EXPECT_TRUE(volume->isMounted());
    EXPECT_EQ(qmtest::check_output_trimmed({"findmnt", "-rn", "-o", "FSTYPE", "--source", loop.device()}), "fuse.hfsplus");
    EXPECT_EQ(volume->mountPoint().value_or(""),
              qmtest::check_output_trimmed({"findmnt", "-n", "-o", "TARGET", "--source", loop.device()}));

    // What the mount read of the volume: its variant, name, counts and capabilities, from its
    // header through the server's real mount.
    const std::string header = qmtest::read_range(loop.device(), 1024, 512);
    KVMediaTesting::State s = KVMediaTesting::snapshot(*volume);
    EXPECT_EQ(s.e_fsType, v.fsType);
    EXPECT_EQ(s.e_volName, format.volume_name);
    EXPECT_EQ(s.e_volCaps, v.capabilities);
    EXPECT_EQ(s.e_fileCount, qmtest::be32(header, 32));
    EXPECT_EQ(s.e_dirCount, qmtest::be32(header, 36));
    EXPECT_NE(s.e_lastFSUpdate, 0);
    EXPECT_EQ(volume->isCaseSensitive(), v.caseSensitive);
    EXPECT_EQ(volume->isJournaled(), v.journaled);
    EXPECT_EQ(volume->availableSize(), uint64_t{qmtest::be32(header, 48)} * qmtest::be32(header, 40))
        << "the header's free blocks";
    const std::string df = qmtest::check_output_trimmed({"df", "-B1", "--output=size", volume->mountPoint().value_or("")});
    EXPECT_EQ(volume->space().totalBytes, std::stoull(df.substr(df.find('\n') + 1)));
    EXPECT_TRUE(runUntil([&] { return noticedAfter(recorder, loop.name(), "KVMediaNotificationMounted", "KVMediaNotificationUpdatedInfo"); }, 20s))
        << "after the mount";

    const KV::Disk* record = nullptr;
    const std::vector<KV::Disk> disks = KV::get_disks();
    for (const KV::Disk& disk : disks)
      if (disk.devicePath == loop.device()) record = &disk;
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->mounted);
    EXPECT_EQ(record->mountPoint, volume->mountPoint().value_or("-"));
    bool listed = false;
    for (const KV::Volume& listedVolume : VolumesPlatform_())
      if (listedVolume.mountPoint == volume->mountPoint()) listed = listedVolume.rawDevicePath == loop.device();
    EXPECT_TRUE(listed) << "a root-made FUSE mount of a block device is a local volume of that device";

    {
      std::lock_guard lock(KV::disk_manager_lock);
      EXPECT_TRUE(KVDisksManagerOSX::shared()->unmount(record));
    }
    ASSERT_TRUE(runUntil([&] { return !volume->isMounted(); }, 120s));
    EXPECT_EQ(qmtest::run({"findmnt", "-rn", "--source", loop.device()}).status, 1);
    // The name is the device's description's again, read after the unmount.
    s = KVMediaTesting::snapshot(*volume);
    EXPECT_EQ(s.e_volName, format.volume_name);
    EXPECT_NE(s.e_lastFSUpdate, 0);
    EXPECT_TRUE(runUntil([&] { return noticedAfter(recorder, loop.name(), "KVMediaNotificationUnmounted", "KVMediaNotificationUpdatedInfo"); }, 20s))
        << "after the unmount";
    KVDisksManagerOSX::resetForTesting();
  }
}

}  // namespace
