// The registry in a process that runs short of threads, memory or descriptors for its threads: a
// set-up without its monitor thread fails and the next request tries again; work of the registry's
// queues that waits for a thread is reported once, kept, and run once the thread can be had,
// without any new event. On the fake clock, over the USB stick's fixture tree, with the kernel's
// refusals staged through the runtime.
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "media/registry/media_controller.h"
#include "platform/runtime/testing.h"
#include "tests/media/media_fakes.h"
#include "tests/media/registry/mount_table_registry.h"
#include "tests/support/log_capture.h"

namespace {

using platform::runtime::testing::StartStep;

struct Refusal {
  const char* what;
  StartStep step;
  std::errc error;
};

// What the kernel may refuse a thread with a run loop: the thread itself, or the loop's descriptor.
const Refusal refusals[] = {
    {"no thread", StartStep::thread, std::errc::resource_unavailable_try_again},
    {"no descriptor for its run loop", StartStep::run_loop, std::errc::too_many_files_open},
};

std::string reportOf(const std::string& thread, std::errc error) {
  return "[1] KVMediaController: Cannot start the thread " + thread + " (" + std::make_error_code(error).message() +
         "); its work waits and the start is tried again\n";
}

class MediaThreadShortageTest : public MountTableRegistryTest {
 protected:
  // A fresh runtime and registry for the next case of a table.
  void startAfresh() {
    if (std::shared_ptr<KVMediaController> c = KVMediaController::existingController())
      for (const std::shared_ptr<KVMedia>& media : c->media())
        if (std::shared_ptr<KVMedia> parent = media->parent()) parent->remChild(media);
    runtime_.reset();
    KVMediaController::resetForTesting();
    runtime_.emplace(platform::runtime::testing::ClockMode::fake);
  }

  int attached() {
    std::lock_guard guard(script_->lock);
    return script_->attached;
  }
};

TEST_F(MediaThreadShortageTest, AMonitorThreadThatCannotBeHadFailsTheSetUpAndTheNextRequestTriesAgain) {
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    KVMediaController::setEnvironmentForTesting(environment());
    const int attachedBefore = attached();
    platform::runtime::testing::refuse_starts("kv.dm.diskeventmonitor", r.step, r.error);
    qmtest::LogCapture log;
    EXPECT_EQ(KVMediaController::mediaController(), nullptr);
    EXPECT_EQ(KVMediaController::existingController(), nullptr);
    EXPECT_EQ(log.text(), "[1] KVMediaController: Cannot start the thread kv.dm.diskeventmonitor (" +
                              std::make_error_code(r.error).message() + "); no media controller\n");

    platform::runtime::testing::allow_starts();
    ASSERT_NE(controller(), nullptr);
    runMainLoop(0.1);
    EXPECT_EQ(attached(), attachedBefore + 1);
    startAfresh();
  }
}

TEST_F(MediaThreadShortageTest, MediaThatWaitForTheQueuesWorkerAppearInOrderOnceItCanBeHad) {
  scriptWithTable({{0.0, {"sdb", "sdb1", "sdb2"}}, {0.1, {}}});
  setMountTable(ext4Line(9040, "8:17", "sdb1", "a"));
  platform::runtime::testing::refuse_starts("kv.dm.diskeventprocessor", StartStep::thread,
                                            std::errc::resource_unavailable_try_again);
  qmtest::LogCapture log;
  NotificationRecorder recorder;
  std::shared_ptr<KVMediaController> c = controller();
  runMainLoop(3.0);
  EXPECT_EQ(c->mediaCount(), 0u);
  EXPECT_FALSE(c->initialDiscoveryCompleted());

  // The next attempt comes within the longest wait between two, 2 s.
  platform::runtime::testing::allow_starts();
  runMainLoop(2.1);
  ASSERT_EQ(namesOf(c->media()), (std::vector<std::string>{"sdb", "sdb1", "sdb2"}));
  EXPECT_TRUE(c->mediaWithBSDName("sdb1")->isMounted());
  EXPECT_TRUE(c->initialDiscoveryCompleted());
  std::vector<std::string> comings;
  for (const std::string& notice : recorder.summary())
    if (notice.rfind("KVMediaNotificationAppeared", 0) == 0 || notice.rfind("KVMediaNotificationInitialDiscovery", 0) == 0)
      comings.push_back(notice);
  EXPECT_EQ(comings, (std::vector<std::string>{"KVMediaNotificationAppeared sdb", "KVMediaNotificationAppeared sdb1",
                                               "KVMediaNotificationAppeared sdb2",
                                               "KVMediaNotificationInitialDiscoveryCompleted -"}));
  EXPECT_EQ(log.text(), reportOf("kv.dm.diskeventprocessor", std::errc::resource_unavailable_try_again));
}

TEST_F(MediaThreadShortageTest, AMountPassThatWaitsForTheTimerThreadIsMadeOnceTheThreadCanBeHad) {
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    // The media arrive while the table refuses to be read: the pass is to be made again shortly,
    // on the timer thread, which the kernel refuses.
    scriptWithTable({{0.0, {"sdb", "sdb1", "sdb2"}}, {0.1, {}}});
    setMountTable("this is no mountinfo line\n" + ext4Line(9040, "8:17", "sdb1", "a"));
    platform::runtime::testing::refuse_starts("dispatch.timers", r.step, r.error);
    qmtest::LogCapture log;
    NotificationRecorder recorder;
    std::shared_ptr<KVMediaController> c = controller();
    runMainLoop(0.05);
    std::shared_ptr<KVMedia> volume = c->mediaWithBSDName("sdb1");
    ASSERT_TRUE(volume);
    setMountTable(ext4Line(9040, "8:17", "sdb1", "a"));
    runMainLoop(3.0);
    EXPECT_FALSE(volume->isMounted()) << "the pass was made without its timer";

    platform::runtime::testing::allow_starts();
    runMainLoop(2.1);
    EXPECT_TRUE(volume->isMounted());
    size_t mounted = 0;
    for (const std::string& line : recorder.summary()) mounted += line == "KVMediaNotificationMounted sdb1";
    EXPECT_EQ(mounted, 1u);
    EXPECT_EQ(log.text(), reportOf("dispatch.timers", r.error));
    volume.reset();
    c.reset();
    startAfresh();
  }
}

}  // namespace
