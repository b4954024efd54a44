// The base of the platform's reference-counted values (strings, errors; numbers, dates, URLs and
// containers as they are needed): objects made on the heap by a create or copy call belong to
// the caller with one reference; a get call hands out a borrowed pointer. release() drops a
// reference and deletes the object with the last one.
#pragma once

#include <atomic>
#include <cstddef>

namespace platform::cf {

// The kinds of object, for the checked casts of value containers.
enum class Kind {
  string,
  error,
  boolean,
  number,
  date,
  url,
  file_security,
  volume_identifier,
};

class Object {
 public:
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  virtual Kind kind() const = 0;
  // The references held now (for tests and diagnostics).
  long reference_count() const { return references_.load(std::memory_order_relaxed); }

 protected:
  Object();
  // Process-wide constants (the two booleans): not counted among the live objects, and given so
  // many references that release never deletes them.
  struct constant_t {};
  static constexpr constant_t constant{};
  explicit Object(constant_t);
  virtual ~Object();

 private:
  friend void add_reference(const Object* object);
  friend void release(const Object* object);
  mutable std::atomic<long> references_{1};
  bool counted_ = true;
};

// Adds a reference; null is allowed and ignored.
void add_reference(const Object* object);

// Adds a reference and returns the object, so that a borrowed value can be kept.
template <typename T>
T* retain(T* object) {
  add_reference(object);
  return object;
}

// Drops a reference, deleting the object with its last one; null is allowed and ignored.
void release(const Object* object);

// Objects alive in the process now; tests compare it before and after to find leaks.
long live_object_count();

// Owns one reference of an object (adopted from a create or copy call) and releases it.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* adopted) : object_(adopted) {}
  Ref(const Ref& other) : object_(retain(other.object_)) {}
  Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  Ref& operator=(Ref other) noexcept {
    T* old = object_;
    object_ = other.object_;
    other.object_ = old;
    return *this;
  }
  ~Ref() { cf::release(object_); }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference over to the caller.
  T* take() {
    T* object = object_;
    object_ = nullptr;
    return object;
  }

 private:
  T* object_ = nullptr;
};

}  // namespace platform::cf
