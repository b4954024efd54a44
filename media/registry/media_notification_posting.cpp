// Posting a media notice: the registry posts it on the main thread (media/medium/
// media_notifications.h declares these).
#include "foundation/log.h"
#include "media/medium/media_notifications.h"
#include "media/registry/media_controller.h"
#include "platform/dispatch/queue.h"
#include "platform/runtime/run_loop.h"

using platform::runtime::NotificationObject;

namespace {

// The longest a poster waits for the main thread.
constexpr std::chrono::seconds mainThreadWait(10);

}  // namespace

// The block holds a strong reference to the registry, so the registry lives until the notice is
// delivered even if its last other owner lets go first. The caller goes on at once. Without an
// existing registry the notice is dropped, and none is made for it.
void KVPostMediaNotification(std::string_view name, NotificationObject object, std::optional<KVMediaUserInfo> userInfo) {
  std::shared_ptr<KVMediaController> controller = KVMediaController::existingController();
  if (!controller) return;
  platform::runtime::RunLoop::main()->post(
      [controller, notice = KVMakeMediaNotice(name, std::move(object), std::move(userInfo))]() mutable {
        controller->postNotification(std::move(notice));
      });
}

// Unlike the plain post, this returns after the main thread has handled the notice or the ten
// seconds have run out. False covers both a missing registry and a timeout, but only the timeout
// is logged.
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
