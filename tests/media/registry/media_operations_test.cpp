// Unmounts through the disk service's operations, and unmounting every volume of a disk: what a
// completion leaves pending, and how long the synchronous unmount of a disk may wait. On the fake
// clock, with a disk service of the test's own.
#include <cerrno>

#include <gtest/gtest.h>

#include "media/medium/media_attributes.h"
#include "media/registry/media_controller.h"
#include "media/tool_view/unmount_all_controller.h"
#include "platform/dispatch/semaphore.h"
#include "tests/media/media_fakes.h"

namespace {

using namespace std::chrono_literals;
using namespace KVMediaAttributes;

class MediaOperationsTest : public ScriptedRegistryTest {
 protected:
  // The USB stick's media, registered, with `mounted` marked as mounted.
  std::shared_ptr<KVMediaController> registryWithMounted(const std::vector<std::string>& mounted) {
    script("usb_stick", {{0.0, {"sdb", "sdb1", "sdb2"}}, {0.1, {}}});
    std::shared_ptr<KVMediaController> c = controller();
    runMainLoop(0.5);
    for (const std::string& name : mounted) {
      std::shared_ptr<KVMedia> volume = c->mediaWithBSDName(name);
      EXPECT_TRUE(volume) << name;
      if (!volume) continue;
      KVMediaTesting::edit(*volume, [&](KVMediaTesting::State& s) {
        s.e_attributeFlags |= Mounted;
        s.e_where = "/media/" + name;
      });
    }
    return c;
  }
};

TEST_F(MediaOperationsTest, AnUnmountWhoseDiskWentMeanwhileLeavesNothingPending) {
  std::shared_ptr<KVMediaController> c = registryWithMounted({"sdb1"});
  operations_->goneAfterUnmount = true;  // the disk service no longer knows the name
  // The unmount waits on the disk service's queue until the test has seen it pending: its
  // completion comes on the monitor's thread, which may otherwise be done before the test looks.
  auto release = std::make_shared<platform::dispatch::Semaphore>(0);
  operations_->hold = [release](const std::string&) { release->wait(platform::deadline_after(1000s)); };
  std::shared_ptr<KVMedia> volume = c->mediaWithBSDName("sdb1");
  ASSERT_EQ(c->unmount(volume, false, false), 0);
  EXPECT_TRUE(c->isPending(KVMediaPendingOperation::unmount, *volume));
  release->signal();
  runMainLoop(1);
  EXPECT_FALSE(c->isPending(KVMediaPendingOperation::unmount, *volume));
  // A later operation is refused for what it is, not as one already in progress.
  EXPECT_EQ(c->unmount(volume, false, false), ENOENT);
  EXPECT_EQ(c->mount(volume, std::nullopt, 0), ENOENT);
}

TEST_F(MediaOperationsTest, UnmountingEveryVolumeOfADiskGoesDeepestFirstAndEnds) {
  std::shared_ptr<KVMediaController> c = registryWithMounted({"sdb1", "sdb2"});
  std::shared_ptr<KVMedia> disk = c->mediaWithBSDName("sdb");
  EXPECT_TRUE(KVUnmountAllController::unmountAllWithMedia(disk));
  EXPECT_EQ(operations_->unmounts(), 2);
  EXPECT_FALSE(c->mediaWithBSDName("sdb1")->isMounted());
  EXPECT_FALSE(c->mediaWithBSDName("sdb2")->isMounted());
  // Nothing mounted: done at once.
  EXPECT_TRUE(KVUnmountAllController::unmountAllWithMedia(disk));
  EXPECT_EQ(operations_->unmounts(), 2);
}

TEST_F(MediaOperationsTest, TheSynchronousUnmountOfADiskFailsAfterTwoMinutesWithoutAnAnswer) {
  std::shared_ptr<KVMediaController> c = registryWithMounted({"sdb1"});
  // An unmount that hangs (a FUSE server that never ends) for longer than the bound.
  auto release = std::make_shared<platform::dispatch::Semaphore>(0);
  operations_->hold = [release](const std::string&) { release->wait(platform::deadline_after(1000s)); };
  const platform::Clock::time_point begin = platform::Clock::now();
  EXPECT_FALSE(KVUnmountAllController::unmountAllWithMedia(c->mediaWithBSDName("sdb")));
  const double seconds = std::chrono::duration<double>(platform::Clock::now() - begin).count();
  EXPECT_GE(seconds, KVUnmountAllController::syncTimeoutSeconds);
  EXPECT_LT(seconds, KVUnmountAllController::syncTimeoutSeconds + 1);
  release->signal();
  runMainLoop(1);
}

TEST_F(MediaOperationsTest, ANameThatComesBackIsNewMediaAndForgetsWhatTheOldHad) {
  // A detached loop device whose name another program's device took at once: the kernel says
  // the old one went and a new one came under the same name.
  script("usb_stick", {{0.0, {"sdb", "sdb1", "sdb2"}}, {0.1, {}}, {1.0, {"-sdb2", "sdb2"}}});
  std::shared_ptr<KVMediaController> c = controller();
  runMainLoop(0.5);
  std::shared_ptr<KVMedia> old = c->mediaWithBSDName("sdb2");
  ASSERT_TRUE(old);
  KVMediaTesting::edit(*old, [](KVMediaTesting::State& s) {
    s.e_attributeFlags |= Mounted;
    s.e_where = "/media/OLD";
  });
  NotificationRecorder recorder;
  runMainLoop(1.0);
  std::shared_ptr<KVMedia> renewed = c->mediaWithBSDName("sdb2");
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed, old);
  EXPECT_FALSE(renewed->isMounted());
  EXPECT_EQ(renewed->parent(), c->mediaWithBSDName("sdb"));
  std::vector<std::string> seen;
  for (const std::string& line : recorder.summary())
    if (line.find("Appeared") != std::string::npos || line.find("Disappeared") != std::string::npos) seen.push_back(line);
  EXPECT_EQ(seen, (std::vector<std::string>{"KVMediaNotificationDisappeared sdb2", "KVMediaNotificationAppeared sdb2"}));
}

}  // namespace
