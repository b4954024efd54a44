/*
 * Builds media notices, compares them and hands them to the controller on the main thread. Both
 * posting functions use only a controller that already exists and drop the notice when there is
 * none. One queues it on the main run loop and returns; the other blocks until the main thread has
 * taken it or ten seconds pass.
 */
#include "media/media_notifications.h"

#include "foundation/log.h"
#include "media/media.h"
#include "media/media_controller.h"
#include "platform/dispatch/queue.h"
#include "platform/runtime/run_loop.h"

using platform::runtime::NotificationObject;

namespace {

// The longest a poster waits for the main thread.
constexpr std::chrono::seconds mainThreadWait(10);

bool userInfosEqual(const KVMediaUserInfo& a, const KVMediaUserInfo& b) {
  // The sizes are compared first because the loop is bounded by a's end alone: with fewer objects
  // in b, j would run past its end.
  if (a.values != b.values || a.objects.size() != b.objects.size()) return false;
  for (auto i = a.objects.begin(), j = b.objects.begin(); i != a.objects.end(); ++i, ++j)
    if (i->first != j->first || !KVMediaNoticeObjectsEqual(i->second, j->second)) return false;
  return true;
}

}  // namespace

bool KVMediaNoticeObjectsEqual(const NotificationObject& a, const NotificationObject& b) {
  if (a.identity() == b.identity()) return true;
  // When a holds a medium and b does not, the second get gives null and isEqual answers false.
  if (auto media = a.get<KVMedia>()) return media->isEqual(b.get<KVMedia>().get());
  auto text = a.get<std::string>(), other = b.get<std::string>();
  return text && other && *text == *other;
}

bool KVMediaNoticesEqual(const KVMediaNotice& a, const KVMediaNotice& b) {
  if (a.name != b.name || !KVMediaNoticeObjectsEqual(a.object, b.object)) return false;
  // Absent info differs from info that is present but empty. Past this line, a.userInfo being set
  // means b's is too.
  if (a.userInfo.has_value() != b.userInfo.has_value()) return false;
  return !a.userInfo || userInfosEqual(*a.userInfo, *b.userInfo);
}

KVMediaNotice KVMakeMediaNotice(std::string_view name, NotificationObject object, std::optional<KVMediaUserInfo> userInfo) {
  KVMediaNotice notice{std::string(name), std::move(object), std::nullopt};
  // Tests the notice's member, since the parameter has been moved from. Without an object the user
  // info is dropped.
  if (notice.object) notice.userInfo = std::move(userInfo);
  return notice;
}

void KVPostMediaNotification(std::string_view name, NotificationObject object, std::optional<KVMediaUserInfo> userInfo) {
  std::shared_ptr<KVMediaController> controller = KVMediaController::existingController();
  if (!controller) return;
  platform::runtime::RunLoop::main()->post(
      [controller, notice = KVMakeMediaNotice(name, std::move(object), std::move(userInfo))]() mutable {
        controller->postNotification(std::move(notice));
      });
}

// False when there is no controller or the wait timed out.
bool KVPostMediaNotificationAndWait(std::string_view name, NotificationObject object,
                                    std::optional<KVMediaUserInfo> userInfo) {
  std::shared_ptr<KVMediaController> controller = KVMediaController::existingController();
  if (!controller) return false;
  KVMediaNotice notice = KVMakeMediaNotice(name, std::move(object), std::move(userInfo));
  const bool posted = platform::dispatch::main_queue()->sync(
      [&] { controller->postNotification(std::move(notice)); }, platform::deadline_after(mainThreadWait));
  if (!posted) {
    KV::log::write(1, "%s: the main thread did not take %s within %d seconds", "KVPostMediaNotificationAndWait",
                   std::string(name), static_cast<int>(mainThreadWait.count()));
  }
  return posted;
}
