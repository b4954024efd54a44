// A weak reference usable as a key of hash containers: its hash is taken from the object when
// the reference is made and does not change when the object goes away, so the reference can
// still be found and removed. Two references are equal while both objects live and are the same
// object; a reference whose object is gone equals none.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace KV {

template <typename T>
class WeakObjectReference {
 public:
  explicit WeakObjectReference(const std::shared_ptr<T>& object)
      : object_(object), hash_(std::hash<const T*>{}(object.get())) {}

  // The object, or null once it is gone.
  std::shared_ptr<T> object() const { return object_.lock(); }
  size_t hash() const { return hash_; }

  bool operator==(const WeakObjectReference& other) const {
    const std::shared_ptr<T> mine = object();
    return mine != nullptr && mine == other.object();
  }

  struct Hash {
    size_t operator()(const WeakObjectReference& reference) const { return reference.hash(); }
  };

 private:
  std::weak_ptr<T> object_;
  size_t hash_;
};

}  // namespace KV
