/*
 * Keeps one process-wide observer list behind a center that holds no state itself. Each post
 * becomes work on the main run loop, and the list is consulted only when that work runs, even if
 * the main thread posted.
 */
#include "platform/runtime/distributed_notification_center.h"

#include "platform/runtime/detail/observer_list.h"
#include "platform/runtime/run_loop.h"

namespace platform::runtime {
namespace {

// No object accepts everything, but an empty string is a real filter: it matches only
// notifications whose object is empty too.
bool matches(const std::optional<std::string>& object, const DistributedNotification& notification) {
  return !object || *object == notification.object;
}

using Observers = detail::ObserverList<DistributedNotification, std::optional<std::string>>;

Observers& observers() {
  // Never deleted, so threads still running during process exit can use it.
  static Observers* list = new Observers(matches);
  return *list;
}

}  // namespace

DistributedNotificationCenter& DistributedNotificationCenter::shared() {
  static DistributedNotificationCenter* center = new DistributedNotificationCenter;
  return *center;
}

ObserverId DistributedNotificationCenter::add_observer(std::string name, std::optional<std::string> object,
                                                       Handler handler, const void* owner) {
  return observers().add(std::move(name), std::move(object), std::move(handler), owner);
}

bool DistributedNotificationCenter::remove_observer(ObserverId id) { return observers().remove(id); }

size_t DistributedNotificationCenter::remove_observers(const void* owner) { return observers().remove_owner(owner); }

void DistributedNotificationCenter::post(DistributedNotification notification) {
  RunLoop::main()->post([notification = std::move(notification)] { observers().deliver(notification); });
}

}  // namespace platform::runtime
