/*
 * Carries media notices to observers on the main thread. Both entry points end in
 * postNotification, which sends most notices straight on but holds information updates until a
 * burst goes quiet. The list of waiting notices has no lock: it relies on being touched from the
 * main thread alone.
 */
#include <algorithm>

#include "media/medium/media_log.h"
#include "media/registry/media_controller.h"
#include "platform/dispatch/queue.h"
#include "platform/runtime/notification_center.h"
#include "platform/runtime/run_loop.h"

namespace {

// How long a burst of updates of one medium must be quiet before observers hear of it.
constexpr double updateQuietSeconds = 0.2;
// The longest a poster waits for the main thread.
constexpr std::chrono::seconds mainThreadWait(10);

}  // namespace

void KVMediaController::postMediaNotification(KVMediaNotice notice) {
  platform::runtime::RunLoop::main()->post(
      [self = shared_from_this(), notice = std::move(notice)]() mutable { self->postNotification(std::move(notice)); });
}

// True means the main thread took the notice in time. For KVMediaNotificationUpdatedInfo that is
// only the start of the quiet period, so observers may not have heard it yet.
bool KVMediaController::postMediaNotificationAndWait(KVMediaNotice notice) {
  // Copied first, because the notice is moved away before the log line needs its name.
  const std::string name = notice.name;
  const bool posted = platform::dispatch::main_queue()->sync([&] { postNotification(std::move(notice)); },
                                                             platform::deadline_after(mainThreadWait));
  if (!posted) {
    KVLogError("%s: the main thread did not take %s within %d seconds", "KVPostMediaNotificationAndWait", name,
               static_cast<int>(mainThreadWait.count()));
  }
  return posted;
}

void KVMediaController::postNotification(KVMediaNotice notice) {
  if (notice.name != KVMediaNotificationUpdatedInfo) {
    postDelayedNotification(notice);
    return;
  }
  std::shared_ptr<platform::runtime::RunLoop> loop = platform::runtime::RunLoop::main();
  // An equal notice still waiting is cancelled and replaced, which restarts the wait: updates at
  // 0, 0.1 and 0.15 s give one post at about 0.35 s.
  auto equal = [&](const WaitingNotice& waiting) { return KVMediaNoticesEqual(waiting.notice, notice); };
  for (const WaitingNotice& waiting : waitingNotices_)
    if (equal(waiting)) loop->cancel(waiting.timer);
  waitingNotices_.erase(std::remove_if(waitingNotices_.begin(), waitingNotices_.end(), equal), waitingNotices_.end());

  const uint64_t ticket = ++lastTicket_;
  const platform::runtime::TimerId timer = loop->perform_after(
      platform::from_seconds(updateQuietSeconds), [self = shared_from_this(), ticket] {
        auto own = std::find_if(self->waitingNotices_.begin(), self->waitingNotices_.end(),
                                [&](const WaitingNotice& waiting) { return waiting.ticket == ticket; });
        // The ticket ties a timer to its own entry; a timer whose entry was replaced finds nothing
        // and posts nothing.
        if (own == self->waitingNotices_.end()) return;
        KVMediaNotice due = std::move(own->notice);
        // Erased before posting, since an observer may post again and change the list.
        self->waitingNotices_.erase(own);
        self->postDelayedNotification(due);
      });
  waitingNotices_.push_back(WaitingNotice{std::move(notice), timer, ticket});
}

void KVMediaController::postDelayedNotification(const KVMediaNotice& notice) {
  if (std::shared_ptr<KVMedia> media = notice.object.get<KVMedia>()) {
    // A medium that has gone is news only as a disappearance.
    if (notice.name != KVMediaNotificationDisappeared && !mediaWithBSDName(media->bsdName())) return;
  }
  platform::runtime::Notification notification;
  notification.name = notice.name;
  notification.object = notice.object;
  if (notice.userInfo) {
    notification.user_info = notice.userInfo->values;
    notification.user_objects = notice.userInfo->objects;
  }
  platform::runtime::NotificationCenter::default_center().post(std::move(notification));
}
