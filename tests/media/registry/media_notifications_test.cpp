// Media notifications: posted from any thread, delivered on the main thread in posting order,
// dropped for media that have gone (but for their disappearance), and the updates of one medium
// coalesced over 0.2 seconds.
#include "media/medium/media_notifications.h"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/semaphore.h"
#include "tests/media/media_fakes.h"
#include "tests/support/log_capture.h"

namespace {

namespace rt = platform::runtime;
using Names = std::vector<std::string>;

// Posts media notifications and checks what a NotificationRecorder sees once the main run loop has
// run. A post only queues a notice, so each test first sets up recorder and registry, then posts,
// then runs the loop; whether the medium is still registered is judged at delivery. The
// post-and-wait variant delivers at once on the main thread and blocks on any other, which is why
// onAnotherThread() keeps the main loop running while its worker works. The timing tests measure
// delivery times on platform::Clock.
class MediaNotificationsTest : public MediaControllerTest {
 protected:
  // Runs `work` on a thread of its own and serves the main run loop until it has returned.
  void onAnotherThread(std::function<void()> work) {
    // Atomic because the worker sets it while the main thread polls it. Setting it last also makes
    // everything `work` wrote visible to the caller once true is read.
    std::atomic<bool> done{false};
    rt::start_thread("poster", [&] {
      work();
      done = true;
    });
    // The loop must run during the work, not after it: a worker inside
    // KVPostMediaNotificationAndWait returns true only if the main thread takes its notice.
    // Notices may therefore arrive before this helper returns.
    rt::RunLoop::main()->run_until(platform::deadline_after(platform::from_seconds(30)), [&] { return done.load(); });
    ASSERT_TRUE(done);
  }
  static double secondsSince(platform::Clock::time_point start, platform::Clock::time_point t) {
    return std::chrono::duration<double>(t - start).count();
  }
};

TEST_F(MediaNotificationsTest, DeliveredOnTheMainThreadInPostingOrder) {
  NotificationRecorder recorder;
  auto c = controller();
  auto disk = registered("sdb");
  auto partition = registered("sdb1");
  onAnotherThread([&] {
    KVPostMediaNotification(KVMediaNotificationAppeared, disk);
    KVPostMediaNotification(KVMediaNotificationAppeared, partition);
    // The object here is a name, not a medium: no "sdz" is registered, and the notice is delivered
    // all the same. The recorder shows such a name in quotes.
    KVPostMediaNotification(KVMediaNotificationCreationFailed, std::make_shared<const std::string>("sdz"));
    KVPostMediaNotification(KVMediaNotificationMounted, partition);
    KVPostMediaNotification(KVMediaNotificationInitialDiscoveryCompleted, c);
    KVPostMediaNotification(KVMediaNotificationClaimRequestDidComplete, partition,
                            KVMediaUserInfo{{{"KVMediaKeyOpFailureError", 0}}, {}});
  });
  // Delivers whatever was still queued when the worker finished.
  runMainLoop(0.01);
  EXPECT_EQ(recorder.summary(), (Names{"KVMediaNotificationAppeared sdb", "KVMediaNotificationAppeared sdb1",
                                       "KVMediaNotificationCreationFailed 'sdz'", "KVMediaNotificationMounted sdb1",
                                       "KVMediaNotificationInitialDiscoveryCompleted -",
                                       "KVMediaNotificationClaimRequestDidComplete sdb1"}));
  auto deliveries = recorder.deliveries();
  for (const auto& d : deliveries) EXPECT_TRUE(d.onMainThread) << d.notification.name;
  // Index 4 is the discovery notice, whose object is the controller itself; index 5 is the claim
  // notice, which must carry its dictionary unchanged.
  EXPECT_EQ(deliveries[4].notification.object.get<KVMediaController>(), c);
  EXPECT_EQ(deliveries[5].notification.user_info, (platform::Dictionary{{"KVMediaKeyOpFailureError", 0}}));
}

TEST_F(MediaNotificationsTest, NothingArrivesWhileTheMainThreadDoesNotRunItsLoop) {
  NotificationRecorder recorder;
  auto disk = registered("sdb");
  // Posted on the main thread on purpose: even there delivery waits for the loop.
  KVPostMediaNotification(KVMediaNotificationMounted, disk);
  EXPECT_TRUE(recorder.deliveries().empty()) << "not even when posted on the main thread";
  runMainLoop(0.01);
  EXPECT_EQ(recorder.names(), Names{"KVMediaNotificationMounted"});
}

TEST_F(MediaNotificationsTest, WithoutAnObjectTheUserInfoIsLeftOut) {
  NotificationRecorder recorder;
  // Sets the registry up. Without a controller nothing would be posted, and the test would see no
  // notice at all.
  controller();
  KVPostMediaNotification(KVMediaNotificationSMARTStatus, {}, KVMediaUserInfo{{{"KVMediaKeySMARTStatus", 0}}, {}});
  runMainLoop(0.01);
  auto deliveries = recorder.deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_TRUE(deliveries[0].notification.user_info.empty());
}

TEST_F(MediaNotificationsTest, NoticesOfAMediumThatHasGoneAreDroppedButItsDisappearance) {
  NotificationRecorder recorder;
  auto c = controller();
  auto gone = KVMediaTesting::make("sdb1", c);
  c->insertMedia(gone);
  // These three are posted while sdb1 is registered and removed from the registry before the loop
  // runs. That they are dropped shows that registration counts at delivery, not at posting.
  KVPostMediaNotification(KVMediaNotificationAppeared, gone);
  KVPostMediaNotification(KVMediaNotificationMounted, gone);
  KVPostMediaNotification(KVMediaNotificationProbed, gone);
  c->removeMediaWithBSDName("sdb1");
  // Posted after the removal and still delivered, since this notice would otherwise have no way to
  // arrive.
  KVPostMediaNotification(KVMediaNotificationDisappeared, gone);

  // A newer object under a registered name counts as registered.
  auto old = KVMediaTesting::make("sdc", c);
  // `old` itself is not inserted; another object takes the name sdc. The notice of `old` passes
  // because the check goes by name, not by object.
  registered("sdc");
  KVPostMediaNotification(KVMediaNotificationRenamed, old);
  runMainLoop(0.01);
  EXPECT_EQ(recorder.summary(), (Names{"KVMediaNotificationDisappeared sdb1", "KVMediaNotificationRenamed sdc"}));
}

TEST_F(MediaNotificationsTest, WithoutAControllerNothingIsPosted) {
  NotificationRecorder recorder;
  auto media = KVMediaTesting::make("sdb");
  KVPostMediaNotification(KVMediaNotificationAppeared, media);
  // The waiting variant returns false at once instead of waiting for a delivery that cannot come.
  EXPECT_FALSE(KVPostMediaNotificationAndWait(KVMediaNotificationApplicationWillUnmount, media));
  runMainLoop(0.01);
  EXPECT_TRUE(recorder.deliveries().empty());
  EXPECT_EQ(KVMediaController::existingController(), nullptr) << "posting does not set the registry up";
}

TEST_F(MediaNotificationsTest, UpdatesOfOneMediumWithinAQuietSpellBecomeOneNotice) {
  NotificationRecorder recorder;
  auto disk = registered("sdb");
  auto other = registered("sdc");
  const auto start = platform::Clock::now();
  for (int i = 0; i < 10; ++i) {
    // Each update restarts the 0.2 seconds of its own medium. The updates of sdb come at 0, 0.01
    // and so on to 0.09 s, so its one notice is due at 0.29 s. The single update of sdc comes at
    // 0.03 s and is due at 0.23 s, which is why sdc arrives first although sdb was posted first.
    KVPostMediaNotification(KVMediaNotificationUpdatedInfo, disk);
    if (i == 3) KVPostMediaNotification(KVMediaNotificationUpdatedInfo, other);
    runMainLoop(0.01);
  }
  runMainLoop(1);
  auto deliveries = recorder.deliveries();
  ASSERT_EQ(recorder.summary(), (Names{"KVMediaNotificationUpdatedInfo sdc", "KVMediaNotificationUpdatedInfo sdb"}));
  EXPECT_NEAR(secondsSince(start, deliveries[0].when), 0.03 + 0.2, 1e-6);
  EXPECT_NEAR(secondsSince(start, deliveries[1].when), 0.09 + 0.2, 1e-6) << "0.2 s after the last update";
}

TEST_F(MediaNotificationsTest, CoalescingTellsNoticesApartByNameObjectAndUserInfo) {
  NotificationRecorder recorder;
  auto disk = registered("sdb");
  // A second object with the same name, not registered itself, to show that equal names count as
  // the same medium.
  auto sameName = KVMediaTesting::make("sdb");
  KVMediaUserInfo one{{{"reason", "size"}}, {}};
  KVMediaUserInfo two{{{"reason", "name"}}, {}};
  KVPostMediaNotification(KVMediaNotificationUpdatedInfo, disk, one);
  KVPostMediaNotification(KVMediaNotificationUpdatedInfo, disk, two);
  // Joins the first post and restarts its wait, so "size" moves behind "name". The post without
  // user information matches neither and stays a notice of its own, which gives the order name,
  // size, "-".
  KVPostMediaNotification(KVMediaNotificationUpdatedInfo, sameName, one);  // equal to the first
  KVPostMediaNotification(KVMediaNotificationUpdatedInfo, disk);
  runMainLoop(1);
  std::vector<std::string> reasons;
  for (const auto& d : recorder.deliveries()) reasons.push_back(d.notification.user_info.count("reason") ? d.notification.user_info.at("reason").string_or("") : "-");
  EXPECT_EQ(reasons, (Names{"name", "size", "-"}));
}

TEST_F(MediaNotificationsTest, UpdatesSeparatedByMoreThanTheQuietSpellArriveEach) {
  NotificationRecorder recorder;
  auto disk = registered("sdb");
  KVPostMediaNotification(KVMediaNotificationUpdatedInfo, disk);
  // 0.3 s is longer than the quiet spell of 0.2 s, so the first notice has gone out before the
  // second update is posted and there is nothing left to join.
  runMainLoop(0.3);
  KVPostMediaNotification(KVMediaNotificationUpdatedInfo, disk);
  runMainLoop(0.3);
  EXPECT_EQ(recorder.names().size(), 2u);
}

TEST_F(MediaNotificationsTest, AnUpdateOfAMediumThatGoesDuringTheQuietSpellIsDropped) {
  NotificationRecorder recorder;
  auto c = controller();
  auto disk = registered("sdb");
  KVPostMediaNotification(KVMediaNotificationUpdatedInfo, disk);
  // Half of the quiet spell: the notice is still held back when the medium is removed, and is
  // dropped when its time comes.
  runMainLoop(0.1);
  c->removeMediaWithBSDName("sdb");
  runMainLoop(1);
  EXPECT_TRUE(recorder.deliveries().empty());
}

TEST_F(MediaNotificationsTest, PostAndWaitReturnsOnceTheMainThreadHasDelivered) {
  NotificationRecorder recorder;
  auto disk = registered("sdb");
  // No loop runs between this call and the check below, so the delivery must happen inside the
  // call. Queueing and waiting here would block the very thread that has to deliver.
  EXPECT_TRUE(KVPostMediaNotificationAndWait(KVMediaNotificationApplicationWillUnmount, disk));
  EXPECT_EQ(recorder.names(), Names{"KVMediaNotificationApplicationWillUnmount"}) << "on the main thread: at once";

  size_t seenWhenReturned = 0;
  bool posted = false;
  onAnotherThread([&] {
    posted = KVPostMediaNotificationAndWait(KVMediaNotificationApplicationWillUnmount, disk);
    // Counted on the worker straight after the call returns, to prove that delivery came first.
    // The expected 2 includes the notice posted above from the main thread.
    seenWhenReturned = recorder.deliveries().size();
  });
  EXPECT_TRUE(posted);
  EXPECT_EQ(seenWhenReturned, 2u);
}

TEST_F(MediaNotificationsTest, PostAndWaitGivesUpAfterTenSecondsAndWithdrawsTheNotice) {
  qmtest::LogCapture log;
  NotificationRecorder recorder;
  auto disk = registered("sdb");
  platform::dispatch::Semaphore done;
  // Starts as true so that the false expected below must come from the call.
  bool posted = true;
  rt::start_thread("poster", [&] {
    posted = KVPostMediaNotificationAndWait(KVMediaNotificationApplicationWillUnmount, disk);
    done.signal();
  });
  const auto start = platform::Clock::now();
  // Blocks the main thread without running its loop, so nobody takes the notice. The 60 seconds
  // are well above the 10 after which the poster gives up, and the semaphore orders the write of
  // `posted` before the read.
  ASSERT_TRUE(done.wait(platform::deadline_after(platform::from_seconds(60))));
  EXPECT_FALSE(posted);
  EXPECT_NEAR(secondsSince(start, platform::Clock::now()), 10.0, 1e-3);
  EXPECT_EQ(log.text(),
            "[1] KVPostMediaNotificationAndWait: the main thread did not take KVMediaNotificationApplicationWillUnmount "
            "within 10 seconds\n");
  // Running the loop now would deliver the notice if it were still queued; the caller was told
  // false, so it must not turn up late.
  runMainLoop(0.1);
  EXPECT_TRUE(recorder.deliveries().empty());
}

}  // namespace
