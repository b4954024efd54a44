/*
 * Feeds a process-wide observer list from posts on any thread. On the main thread both kinds of
 * post call the list directly; elsewhere the notification moves into a closure for the main run
 * loop, which the waiting kind hands over together with its deadline.
 */
#include "platform/runtime/notification_center.h"

#include "platform/runtime/detail/hand_off.h"
#include "platform/runtime/detail/observer_list.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/thread.h"

namespace platform::runtime {
namespace {

// Compares addresses only; a non-null filter rejects a notification without an object, whose
// identity is null.
bool matches(const void* const& object, const Notification& notification) {
  return object == nullptr || object == notification.object.identity();
}

using Observers = detail::ObserverList<Notification, const void*>;

Observers& observers() {
  static Observers* list = new Observers(matches);
  return *list;
}

void post_to_main(Closure work) { RunLoop::main()->post(std::move(work)); }

}  // namespace

NotificationCenter& NotificationCenter::default_center() {
  static NotificationCenter* center = new NotificationCenter;
  return *center;
}

ObserverId NotificationCenter::add_observer(std::string name, const void* object, Handler handler,
                                            const void* owner) {
  return observers().add(std::move(name), object, std::move(handler), owner);
}

bool NotificationCenter::remove_observer(ObserverId id) { return observers().remove(id); }

size_t NotificationCenter::remove_observers(const void* owner) { return observers().remove_owner(owner); }

void NotificationCenter::post(Notification notification) {
  // Delivers inside the call, so this post overtakes those from other threads still queued on the
  // loop.
  if (is_main_thread()) {
    observers().deliver(notification);
    return;
  }
  post_to_main([notification = std::move(notification)] { observers().deliver(notification); });
}

void NotificationCenter::post_and_wait(Notification notification) { post_and_wait(std::move(notification), no_deadline); }

bool NotificationCenter::post_and_wait(Notification notification, Clock::time_point deadline) {
  // Waiting here would block the very thread that has to run the queued work. The deadline is not
  // looked at: even a past one gives delivery and true.
  if (is_main_thread()) {
    observers().deliver(notification);
    return true;
  }
  return detail::hand_off_and_wait(post_to_main,
                                   [notification = std::move(notification)] { observers().deliver(notification); },
                                   deadline);
}

}  // namespace platform::runtime
