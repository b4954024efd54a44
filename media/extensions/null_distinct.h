// A placeholder for "no value" that, unlike one shared null object, equals no other placeholder:
// each null() is an object of its own, so that two placeholders in one collection stay two.
#pragma once

#include <memory>
#include <type_traits>

class KVNullDistinct {
 public:
  virtual ~KVNullDistinct() = default;

  // A new placeholder, another object each time.
  static std::shared_ptr<KVNullDistinct> null() { return std::make_shared<KVNullDistinct>(); }

  // Whether `object` is a placeholder (of this class or one derived from it); false for none.
  template <typename T>
  static bool isNull(const std::shared_ptr<T>& object) {
    if constexpr (std::is_polymorphic_v<T>) {
      return dynamic_cast<const KVNullDistinct*>(object.get()) != nullptr;
    } else {
      return object != nullptr && std::is_base_of_v<KVNullDistinct, T>;
    }
  }
};
