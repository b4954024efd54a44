// The distributed notification center: notifications between processes, named by a string,
// about an object that is a string too (a device name). This stand-in has no other process to
// talk to; it loops back, so a process hears its own posts. As with the platform's distributed
// center, delivery is never part of the post: it is queued for the main thread, even when the
// post is made there, and observers run while the main thread runs its loop.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "platform/runtime/notification_center.h"
#include "platform/value.h"

namespace platform::runtime {

struct DistributedNotification {
  std::string name;
  std::string object = {};
  platform::Dictionary user_info = {};
};

class DistributedNotificationCenter {
 public:
  using Handler = std::function<void(const DistributedNotification&)>;

  // The process's one distributed center.
  static DistributedNotificationCenter& shared();

  // Any thread. Calls handler for every notification named `name` (empty: any name) whose object
  // equals `object` (nothing: any object), filed under owner for remove_observers (may be null).
  ObserverId add_observer(std::string name, std::optional<std::string> object, Handler handler,
                          const void* owner = nullptr);
  // Any thread. The observer hears nothing more; false when it is unknown.
  bool remove_observer(ObserverId id);
  // Any thread. Removes every observer filed under owner; how many.
  size_t remove_observers(const void* owner);

  // Any thread. Queues the notification for delivery on the main thread, to every session (this
  // process is the only one).
  void post(DistributedNotification notification);

 private:
  DistributedNotificationCenter() = default;
};

}  // namespace platform::runtime
