// The registry's boot medium: worked out once, shortly after the media present at start are all
// registered, or by the first caller before that.
#include "media/medium/media.h"
#include "media/registry/media_controller.h"
#include "platform/dispatch/queue.h"

namespace {

// How long after the initial discovery the boot medium is worked out: the notices of that
// discovery reach the main thread first.
constexpr double bootMediaDelaySeconds = 0.15;

}  // namespace

std::shared_ptr<KVMedia> KVMediaController::possbileBootMediaForRootMedia() {
  bootMediaOnce_.call([this] {
    const std::shared_ptr<KVMedia> root = mediaMountedAtPath("/");
    if (!root) return;
    if (!root->isLogicalVolume()) {
      bootMedia_ = root;
      return;
    }
    // A logical root: the firmware's choice counts only when it is a boot helper partition on a
    // disk that the root volume is built on.
    const std::shared_ptr<KVMedia> nvram = KVMedia::nvramBootMedia();
    if (!nvram || !nvram->isAppleBoot()) return;
    const std::shared_ptr<KVMedia> disk = nvram->progenitor();
    for (const std::shared_ptr<KVMedia>& store : root->physicalBackingStore()) {
      if (store->progenitor() == disk) {
        bootMedia_ = nvram;
        return;
      }
    }
  });
  return bootMedia_;
}

void KVMediaController::watchInitialDiscoveryForBootMedia() {
  platform::runtime::NotificationCenter& center = platform::runtime::NotificationCenter::default_center();
  const std::weak_ptr<KVMediaController> weak = weak_from_this();
  bootMediaObserver_ = center.add_observer(
      std::string(KVMediaNotificationInitialDiscoveryCompleted), nullptr,
      [weak](const platform::runtime::Notification&) {
        const std::shared_ptr<KVMediaController> self = weak.lock();
        if (!self) return;
        platform::runtime::NotificationCenter::default_center().remove_observer(self->bootMediaObserver_.exchange(0));
        platform::dispatch::main_queue()->after(platform::from_seconds(bootMediaDelaySeconds), [weak] {
          if (const std::shared_ptr<KVMediaController> controller = weak.lock())
            controller->possbileBootMediaForRootMedia();
        });
      },
      this);
}
