// The registry of this machine's devices reads a volume when it is mounted and its device's
// description when it is unmounted: the file-system code and journal of ext2, ext3 and ext4
// volumes, the names; and it announces a label that another program changed at the medium's next
// event (the kernel's change event, a mount). On loop devices, with the machine's events.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/medium/media_attributes.h"
#include "media/registry/media_controller.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/testing.h"
#include "tests/media/live_registry.h"
#include "tests/media/media_fakes.h"
#include "tests/support/command.h"
#include "tests/support/device_mounts_guard.h"
#include "tests/support/environment.h"
#include "tests/support/loop_device.h"
#include "tests/support/mount.h"
#include "tests/support/oracle_tools.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using State = KVMediaTesting::State;

// One ext4 volume on a loop device, registered.
class VolumeRefreshTest : public LiveRegistryTest {
 protected:
  void SetUp() override {
    QM_REQUIRE_ROOT();
    for (const char* program : {"mkfs.ext2", "mkfs.ext3", "mkfs.ext4", "e2label", "blkid"}) QM_REQUIRE_PROGRAM(program);
    LiveRegistryTest::SetUp();
    image_ = dir_.file("volume.img");
    qmtest::make_sparse_file(image_, 32 << 20);
    ASSERT_EQ(qmtest::run({"mkfs.ext4", "-q", image_}).status, 0);
    loop_.emplace(image_);
    ASSERT_TRUE(loop_->ok());
    guard_.add(loop_->device());
    volume_ = registeredMedium(loop_->name());
    ASSERT_TRUE(volume_);
  }
  void TearDown() override {
    volume_.reset();
    LiveRegistryTest::TearDown();
  }
  std::vector<std::string> noticesOfVolume(const NotificationRecorder& recorder) const {
    return noticesOf(recorder, loop_->name());
  }

  qmtest::TempDir dir_;
  std::string image_;
  std::optional<qmtest::LoopDevice> loop_;
  // Declared after the device, so that it unmounts whatever is left before the device goes.
  qmtest::DeviceMountsGuard guard_;
  std::shared_ptr<KVMedia> volume_;
};

TEST_F(VolumeRefreshTest, AMountReadsTheVolumeAndAnUnmountReadsTheDeviceAgain) {
  struct Case {
    const char* what;
    std::vector<std::string> mkfs;
    const char* type;  // mounted as
    int32_t fsType;
    uint32_t capabilities;
  } cases[] = {
      // The volume keeps a journal that an ext2 mount leaves unused: it has one, none is active.
      {"an ext3 volume mounted as ext2", {"mkfs.ext3"}, "ext2", 1, 0x308},
      {"an ext2 volume", {"mkfs.ext2"}, "ext2", 0, 0x300},
      {"an ext4 volume", {"mkfs.ext4"}, "ext4", 1, 0x318},
      {"an ext4 volume without a journal", {"mkfs.ext4", "-O", "^has_journal"}, "ext4", 1, 0x300},
  };
  const std::string where = dir_.file("mnt");
  ASSERT_EQ(mkdir(where.c_str(), 0755), 0);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string label = "Volume" + std::to_string(++n);
    std::vector<std::string> mkfs = c.mkfs;
    for (const std::string& argument : {std::string("-q"), std::string("-L"), label, loop_->device()}) mkfs.push_back(argument);
    ASSERT_EQ(qmtest::run(mkfs).status, 0);
    NotificationRecorder recorder;
    std::optional<qmtest::Mount> mount(std::in_place, loop_->device(), where, c.type);
    ASSERT_TRUE(mount->ok());
    // The mount was made by another program: the registry reads the table again at once rather
    // than wait for the table's own change event.
    ASSERT_TRUE(controller_->synchronizeMountState(10s));
    ASSERT_TRUE(volume_->isMounted());
    State s = KVMediaTesting::snapshot(*volume_);
    EXPECT_EQ(s.e_fsType, c.fsType);
    EXPECT_EQ(s.e_volCaps, c.capabilities);
    EXPECT_EQ(volume_->hasJournal(), (c.capabilities & 0x8) != 0);
    EXPECT_EQ(volume_->isJournaled(), (c.capabilities & 0x10) != 0);
    EXPECT_EQ(s.e_volName, label);
    EXPECT_NE(s.e_lastFSUpdate, 0);
    EXPECT_EQ(s.e_volName, qmtest::blkid_probe(loop_->device()).at("LABEL"));
    EXPECT_TRUE(runUntil([&] { return noticedAfter(recorder, loop_->name(), "KVMediaNotificationMounted", "KVMediaNotificationUpdatedInfo"); }, 20s))
        << "after the mount";

    mount.reset();
    ASSERT_TRUE(controller_->synchronizeMountState(10s));
    ASSERT_FALSE(volume_->isMounted());
    s = KVMediaTesting::snapshot(*volume_);
    // The device's description, read when the volume went: the refresh after the unmount ran.
    EXPECT_EQ(s.e_volName, label);
    EXPECT_NE(s.e_lastFSUpdate, 0);
    EXPECT_TRUE(runUntil([&] { return noticedAfter(recorder, loop_->name(), "KVMediaNotificationUnmounted", "KVMediaNotificationUpdatedInfo"); }, 20s))
        << "after the unmount";
    settle();
    const std::vector<std::string> notices = noticesOfVolume(recorder);
    EXPECT_EQ(count(notices, "KVMediaNotificationMounted"), 1u);
    EXPECT_EQ(count(notices, "KVMediaNotificationUnmounted"), 1u);
    // Formatted anew while it was not mounted: the mount finds another name than the one shown.
    EXPECT_EQ(count(notices, "KVMediaNotificationRenamed"), n == 1 ? 0u : 1u);
  }
}

TEST_F(VolumeRefreshTest, ALabelThatAnotherProgramChangedIsAnnouncedAtTheMediumsNextEvent) {
  ASSERT_EQ(qmtest::run({"e2label", loop_->device(), "Before"}).status, 0);
  EXPECT_EQ(volume_->volumeName(), "Before");
  NotificationRecorder recorder;

  // The kernel reports nothing of the new label; its change event of the device is the next event.
  ASSERT_EQ(qmtest::run({"e2label", loop_->device(), "After"}).status, 0);
  std::ofstream("/sys/class/block/" + loop_->name() + "/uevent") << "change\n";
  ASSERT_TRUE(runUntil([&] { return count(noticesOfVolume(recorder), "KVMediaNotificationRenamed") == 1; }, 10s));
  EXPECT_EQ(volume_->volumeName(), "After");
  EXPECT_EQ(qmtest::blkid_probe(loop_->device()).at("LABEL"), "After");

  // A label changed while the volume is not mounted shows when it is mounted.
  ASSERT_EQ(qmtest::run({"e2label", loop_->device(), "Mounted Later"}).status, 0);
  ASSERT_EQ(controller_->mount(volume_, std::nullopt, 0), 0);
  ASSERT_TRUE(runUntil([&] { return count(noticesOfVolume(recorder), "KVMediaNotificationRenamed") == 2; }, 30s));
  EXPECT_TRUE(volume_->isMounted());
  EXPECT_EQ(volume_->volumeName(), "Mounted Later");
  const std::vector<std::string> notices = noticesOfVolume(recorder);
  const auto mounted = std::find(notices.begin(), notices.end(), "KVMediaNotificationMounted");
  EXPECT_EQ(count({mounted, notices.end()}, "KVMediaNotificationRenamed"), 1u) << "the mount, then the new name";

  // Events that change nothing announce nothing.
  std::ofstream("/sys/class/block/" + loop_->name() + "/uevent") << "change\n";
  ASSERT_EQ(controller_->unmount(volume_, false, false), 0);
  ASSERT_TRUE(runUntil([&] { return !volume_->isMounted(); }, 30s));
  settle();
  EXPECT_EQ(count(noticesOfVolume(recorder), "KVMediaNotificationRenamed"), 2u);
  EXPECT_EQ(volume_->volumeName(), "Mounted Later");
}

TEST_F(VolumeRefreshTest, ALabelThatAnotherProgramChangedIsAnnouncedOnceWhenAQuestionReadsItFirst) {
  struct Case {
    const char* what;
    uint64_t (*ask)(KVMedia&);
    const char* label;
  } cases[] = {
      {"availableSize", [](KVMedia& m) { return m.availableSize(); }, "By Size"},
      {"fileCount", [](KVMedia& m) { return m.fileCount(); }, "By Count"},
  };
  ASSERT_EQ(qmtest::run({"e2label", loop_->device(), "Before"}).status, 0);
  volume_->refreshFSInfo();
  ASSERT_EQ(volume_->volumeName(), "Before");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NotificationRecorder recorder;
    ASSERT_EQ(qmtest::run({"e2label", loop_->device(), c.label}).status, 0);
    // What was read last is older than the five seconds a question keeps it.
    KVMediaTesting::edit(*volume_, [](State& s) { s.e_lastFSUpdate = 0; });
    c.ask(*volume_);
    EXPECT_TRUE(runUntil([&] { return count(noticesOfVolume(recorder), "KVMediaNotificationRenamed") == 1; }, 10s));
    EXPECT_EQ(volume_->knownVolumeName(), c.label);
    // The medium's next event reads the name again: nothing new to announce.
    settle();
    const size_t updates = count(noticesOfVolume(recorder), "KVMediaNotificationUpdatedInfo");
    std::ofstream("/sys/class/block/" + loop_->name() + "/uevent") << "change\n";
    EXPECT_TRUE(runUntil([&] { return count(noticesOfVolume(recorder), "KVMediaNotificationUpdatedInfo") > updates; }, 20s));
    settle();
    EXPECT_EQ(count(noticesOfVolume(recorder), "KVMediaNotificationRenamed"), 1u);
  }
}

}  // namespace
