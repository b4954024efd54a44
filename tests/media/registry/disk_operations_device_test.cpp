// The registry's operations through this machine's disk service, on a loop device holding two ext4
// volumes: nothing to unmount, a read-only mount, a rename and its notice, and the eject of a
// partition, which unmounts every volume of its disk and detaches the disk. The answers that no
// kernel can be made to give (a time-out, a refusal) are tested on the fake clock.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/registry/media_controller.h"
#include "tests/media/live_registry.h"
#include "tests/support/command.h"
#include "tests/support/device_mounts_guard.h"
#include "tests/support/environment.h"
#include "tests/support/loop_device.h"
#include "tests/support/oracle_tools.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

using DiskOperationsDeviceTest = LiveRegistryTest;

TEST_F(DiskOperationsDeviceTest, MountReadOnlyRenameAndEjectALoopDisk) {
  QM_REQUIRE_ROOT();
  for (const char* program : {"sfdisk", "mkfs.ext4", "blkid", "findmnt"}) QM_REQUIRE_PROGRAM(program);
  qmtest::TempDir dir;
  const std::string image = dir.file("disk.img");
  qmtest::make_gpt_image(image, 64 << 20, {24, 24});
  qmtest::LoopDevice loop(image, 0, true);
  ASSERT_TRUE(loop.ok());
  qmtest::DeviceMountsGuard guard({loop.partition(1), loop.partition(2)});
  ASSERT_EQ(qmtest::run({"mkfs.ext4", "-q", "-L", "First", loop.partition(1)}).status, 0);
  ASSERT_EQ(qmtest::run({"mkfs.ext4", "-q", "-L", "Second", loop.partition(2)}).status, 0);
  std::shared_ptr<KVMedia> disk = registeredMedium(loop.name());
  std::shared_ptr<KVMedia> first = registeredMedium(loop.name() + "p1");
  std::shared_ptr<KVMedia> second = registeredMedium(loop.name() + "p2");
  ASSERT_TRUE(disk && first && second);
  ASSERT_TRUE(runUntil([&] { return first->parent() == disk && second->parent() == disk; }, 10s));
  ASSERT_TRUE(controller_->hasDiskArbSession());
  NotificationRecorder recorder;

  // Nothing mounted, no eject: nothing to do.
  EXPECT_EQ(controller_->unmount(first, false, false), EINVAL);

  // Read-only, as the kernel shows it.
  ASSERT_EQ(controller_->mount(first, std::nullopt, KVMediaController::mountReadOnly), 0);
  ASSERT_TRUE(runUntil([&] { return first->isMounted(); }, 30s));
  const std::string options =
      qmtest::check_output_trimmed({"findmnt", "-n", "-f", "-o", "OPTIONS", "--source", loop.partition(1)});
  EXPECT_EQ(options.substr(0, 3), "ro,") << options;
  EXPECT_FALSE(first->isWritable());
  EXPECT_TRUE(first->isMediaWritable());

  // A rename, announced when the disk service has done it.
  ASSERT_TRUE(controller_->renameMedia(second, "Renamed"));
  ASSERT_TRUE(runUntil([&] { return count(noticesOf(recorder, second->bsdName()), "KVMediaNotificationRenamed") == 1; }, 30s));
  EXPECT_EQ(qmtest::blkid_probe(loop.partition(2)).at("LABEL"), "Renamed");
  EXPECT_EQ(second->volumeName(), "Renamed");

  // The eject of the second partition, while the first is mounted: the disk's volumes are
  // unmounted, then the disk goes.
  ASSERT_TRUE(second->isEjectable());
  ASSERT_EQ(controller_->unmount(second, false, true), 0);
  ASSERT_TRUE(runUntil([&] { return !controller_->mediaWithBSDName(loop.name()); }, 30s))
      << "the disk stayed; notices: " << ::testing::PrintToString(recorder.summary());
  loop.disown();
  EXPECT_EQ(qmtest::run({"findmnt", "-n", "--source", loop.partition(1)}).status, 1);
  EXPECT_FALSE(controller_->mediaWithBSDName(first->bsdName()));
  settle();
  EXPECT_EQ(count(noticesOf(recorder, first), "KVMediaNotificationDisappeared"), 1u);
  EXPECT_EQ(count(noticesOf(recorder, disk), "KVMediaNotificationDisappeared"), 1u);
  const std::vector<std::string> all = recorder.summary();
  EXPECT_TRUE(std::none_of(all.begin(), all.end(), [](const std::string& line) { return line.find("OpFailure") != std::string::npos; }));
}

}  // namespace
