// The process's default notification center: observers register for a name and an object, and
// posts reach them on the main thread. A post made on the main thread is delivered at once, during
// the post; a post from any other thread is queued on the main run loop and delivered in posting
// order while the main thread runs its loop.
//
// Observers are called one after another in the order they registered. An observer removed
// during a delivery (on the main thread) is not called for it if its turn has not come; one added
// during a delivery hears the next notification, not this one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>

#include "platform/clock.h"
#include "platform/value.h"

namespace platform::runtime {

// What a notification is about: any shared object (a medium, the controller), or none.
// Observers filter by its identity, the address of the object the poster passed.
class NotificationObject {
 public:
  NotificationObject() = default;
  template <class T>
  NotificationObject(std::shared_ptr<T> object)
      : object_(std::move(object)), type_(object_ ? &typeid(T) : nullptr) {}

  // The object when it was given as a std::shared_ptr<T> of exactly this T; null otherwise.
  template <class T>
  std::shared_ptr<T> get() const {
    if (!type_ || *type_ != typeid(T)) return nullptr;
    return std::static_pointer_cast<T>(std::const_pointer_cast<void>(object_));
  }
  // The object's address; null for none.
  const void* identity() const { return object_.get(); }
  explicit operator bool() const { return object_ != nullptr; }
  bool operator==(const NotificationObject& other) const { return identity() == other.identity(); }

 private:
  std::shared_ptr<const void> object_;
  const std::type_info* type_ = nullptr;
};

struct Notification {
  std::string name;
  NotificationObject object = {};
  // User information: property values...
  platform::Dictionary user_info = {};
  // ...and the entries whose values are objects (the child of a child-change notice).
  std::map<std::string, NotificationObject, std::less<>> user_objects = {};
};

// A registration with a center; 0 is none.
using ObserverId = uint64_t;

class NotificationCenter {
 public:
  using Handler = std::function<void(const Notification&)>;

  // The process's one default center.
  static NotificationCenter& default_center();

  // Any thread. Calls handler for every notification named `name` (empty: any name) about
  // `object` (null: any object), filed under owner for remove_observers (may be null).
  ObserverId add_observer(std::string name, const void* object, Handler handler, const void* owner = nullptr);
  // Any thread. The observer hears nothing more; false when it is unknown.
  bool remove_observer(ObserverId id);
  // Any thread. Removes every observer filed under owner; how many.
  size_t remove_observers(const void* owner);

  // Any thread. On the main thread: delivered at once. Elsewhere: queued for the main thread.
  void post(Notification notification);
  // Any thread. Like post, but off the main thread it waits until the main thread has delivered it.
  void post_and_wait(Notification notification);
  // Timed form: false when the deadline came before the delivery began; the notification is then
  // withdrawn and never delivered. A delivery that has begun is waited for to its end.
  bool post_and_wait(Notification notification, Clock::time_point deadline);

 private:
  NotificationCenter() = default;
};

}  // namespace platform::runtime
