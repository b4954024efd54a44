// The interface of the property objects. Each property is served by one stateless object of its
// own class: it unpacks and packs the property's type-erased value, reads and writes it with
// POSIX calls, converts it from and to the platform value of its resource key, and hands out its
// traits.
#pragma once

#include <boost/any.hpp>

#include "foundation/error.h"
#include "foundation/filesystem.h"
#include "fs/property_id.h"
#include "fs/property_traits.h"

namespace platform::cf {
class Object;
}

namespace KV::FS::detail {

using path_type = korvane::filesystem::v1::path;

// The five operations whose form does not depend on the value type: what lookup_property hands
// out. The objects are never destroyed through this handle.
class property_base {
 public:
  // The value read with POSIX calls; empty on failure, with the error in the slot when given.
  virtual boost::any posix_get(const korvane::filesystem::v1::path& path, ErrorSlot slot) const = 0;
  // Writes the value with POSIX calls; failure only shows as an error in the slot when given.
  // Raises boost::bad_any_cast before writing anything when the value is not of the property's type.
  virtual void posix_set(const korvane::filesystem::v1::path& path, const boost::any& value, ErrorSlot slot) const = 0;
  // The value made from a borrowed platform value; empty when there is none.
  virtual boost::any from_cf(const platform::cf::Object* value) const = 0;
  // A platform value for writing (the caller releases it), or null when the property has none.
  // Raises boost::bad_any_cast for a value of the wrong type where a value is made.
  virtual platform::cf::Object* to_cf(const boost::any& value) const = 0;
  virtual const property_traits& traits() const = 0;

 protected:
  property_base() = default;
  ~property_base() = default;
};

// A property whose values are of type T.
template <typename T>
class property : public property_base {
 public:
  using value_type = T;
  // The held T; the default T for an empty value. Any other type raises boost::bad_any_cast.
  virtual T from_any(const boost::any& value) const = 0;
  virtual boost::any to_any(T value) const = 0;

 protected:
  ~property() = default;
};

// Per-id behaviour, each in the file of its concept (POSIX reads, POSIX writes, conversions).
boost::any posix_get_property(property_id id, const korvane::filesystem::v1::path& path, ErrorSlot slot);
void posix_set_property(property_id id, const korvane::filesystem::v1::path& path, const boost::any& value,
                        ErrorSlot slot);
boost::any property_from_cf(property_id id, const platform::cf::Object* value);
platform::cf::Object* property_to_cf(property_id id, const boost::any& value);

// The property object of one id; every class of the table is one instance of this.
template <property_id Id, typename T>
class property_of : public property<T> {
 public:
  static constexpr property_id id = Id;

  T from_any(const boost::any& value) const final { return value.empty() ? T{} : boost::any_cast<T>(value); }
  boost::any to_any(T value) const final { return boost::any(std::move(value)); }
  boost::any posix_get(const korvane::filesystem::v1::path& path, ErrorSlot slot) const final {
    return posix_get_property(Id, path, slot);
  }
  void posix_set(const korvane::filesystem::v1::path& path, const boost::any& value, ErrorSlot slot) const final {
    posix_set_property(Id, path, value, slot);
  }
  boost::any from_cf(const platform::cf::Object* value) const final { return property_from_cf(Id, value); }
  platform::cf::Object* to_cf(const boost::any& value) const final { return property_to_cf(Id, value); }
  const property_traits& traits() const final { return traits_of(Id); }
};

}  // namespace KV::FS::detail
