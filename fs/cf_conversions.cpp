// The conversions between property values and the platform values of their resource keys.
#include <memory>

#include "foundation/cf_bridge.h"
#include "fs/date_conversion.h"
#include "fs/properties.h"
#include "platform/cf/boolean.h"
#include "platform/cf/date.h"
#include "platform/cf/file_resource_type.h"
#include "platform/cf/file_security.h"
#include "platform/cf/number.h"
#include "platform/cf/string.h"
#include "platform/cf/url.h"
#include "platform/cf/volume_identifier.h"

namespace KV::FS::detail {
namespace cf = platform::cf;
namespace {

// The value as a T when it is one; null for null or another kind, so that a resource value of
// an unexpected kind converts to nothing instead of being misread.
template <typename T>
const T* as(const cf::Object* value, cf::Kind kind) {
  // The null test has to come first because kind() is called through the pointer. The kind test
  // has to precede the static_cast because that cast checks nothing at run time.
  return value != nullptr && value->kind() == kind ? static_cast<const T*>(value) : nullptr;
}

// Taking P::value_type by value converts the argument to the property's own type before to_any
// wraps it. The converters below end here, so what the boost::any holds is decided by the property
// object and not by each converter.
template <typename P>
boost::any through_to_any(typename P::value_type value) {
  return property_object<P>().to_any(std::move(value));
}

// An empty boost::any means that no value was obtained, which differs from one that holds false.
template <typename P>
boost::any flag_from_cf(const cf::Object* value) {
  auto* boolean = as<cf::Boolean>(value, cf::Kind::boolean);
  return boolean ? through_to_any<P>(boolean->value()) : boost::any();
}

// Several yes/no properties are answered from one type string. For a value equal to the socket
// type, is_socket becomes true and is_pipe becomes false; a value that is not a string gives an
// empty result instead of false.
template <typename P>
boost::any resource_type_from_cf(const cf::Object* value, const char* type) {
  auto* string = as<cf::String>(value, cf::Kind::string);
  if (string == nullptr) return {};
  return through_to_any<P>(cfstring_to_string(string) == type);
}

template <typename P>
boost::any count_from_cf(const cf::Object* value) {
  auto* number = as<cf::Number>(value, cf::Kind::number);
  if (number == nullptr) return {};
  // Starting at 0 keeps the result defined even if the call below stores nothing.
  int64_t count = 0;
  number->get_int64(&count);  // a lossy conversion is taken as it comes
  return through_to_any<P>(static_cast<uint64_t>(count));
}

// The explicit construction of P::value_type lets one helper serve properties of different types:
// property_to_cf reads names back as path_type, but type identifiers and descriptions as u8string.
template <typename P>
boost::any text_from_cf(const cf::Object* value) {
  auto* string = as<cf::String>(value, cf::Kind::string);
  if (string == nullptr) return {};
  return through_to_any<P>(typename P::value_type(cfstring_to_u8string(string)));
}

template <typename P>
boost::any url_path_from_cf(const cf::Object* value) {
  auto* url = as<cf::URL>(value, cf::Kind::url);
  if (url == nullptr) return {};
  // The Ref keeps the copied path string for the rest of the function. If there is no string,
  // path_text stays empty and the property holds an empty path, whereas a value that is not a URL
  // gives an empty boost::any.
  cf::Ref<cf::String> text(url->copy_file_system_path());
  korvane::u8string path_text;
  if (text) path_text = cfstring_to_u8string(text.get());
  return through_to_any<P>(path_type(path_text));
}

// Microseconds are the common step between the two date types; date_to_cf goes through the same
// step in the opposite direction.
template <typename P>
boost::any date_from_cf(const cf::Object* value) {
  auto* date = as<cf::Date>(value, cf::Kind::date);
  if (date == nullptr) return {};
  return through_to_any<P>(item_date_from_microseconds(microseconds_from_absolute_time(date->absolute_time())));
}

// The retain gives the caller a reference of its own to release, as the create functions used by
// the other converters do. The const_cast is needed only because the return type is a non-const
// Object.
cf::Object* flag_to_cf(const boost::any& value) {
  return const_cast<cf::Boolean*>(cf::retain(cf::boolean_value(boost::any_cast<const bool&>(value))));
}

// any_cast matches the exact type, so a boost::any holding an int raises boost::bad_any_cast
// instead of being widened. The cast to signed mirrors the one in count_from_cf.
cf::Object* count_to_cf(const boost::any& value) {
  return cf::Number::create_int64(static_cast<int64_t>(boost::any_cast<const uint64_t&>(value)));
}

// The string owns a copy of the bytes: the value handed in may be a temporary copy that is gone
// before the string is used.
cf::Object* text_to_cf(const korvane::u8string& text) {
  // The size is passed explicitly, so a zero byte inside the text does not end it.
  return cf::String::create_with_bytes(text.str().data(), text.str().size(), cf::Encoding::utf8);
}

cf::Object* date_to_cf(const boost::any& value) {
  return cf::Date::create(absolute_time_from_microseconds(microseconds_of(boost::any_cast<const item_date&>(value))));
}

}  // namespace

// The switch turns the run-time id into the compile-time property type that the helpers need. Each
// conversion goes through as(), so a null value gives an empty boost::any for every id.
boost::any property_from_cf(property_id id, const cf::Object* value) {
  switch (id) {
    case property_id::is_directory: return flag_from_cf<is_directory>(value);
    case property_id::is_file: return flag_from_cf<is_file>(value);
    case property_id::is_link: return flag_from_cf<is_link>(value);
    case property_id::is_volume: return flag_from_cf<is_volume>(value);
    case property_id::is_immutable: return flag_from_cf<is_immutable>(value);
    case property_id::is_system_immutable: return flag_from_cf<is_system_immutable>(value);
    case property_id::is_hidden: return flag_from_cf<is_hidden>(value);
    case property_id::is_extension_hidden: return flag_from_cf<is_extension_hidden>(value);
    case property_id::is_excluded_from_backup: return flag_from_cf<is_excluded_from_backup>(value);
    case property_id::volume_is_casesensitive: return flag_from_cf<volume_is_casesensitive>(value);
    case property_id::volume_is_readonly: return flag_from_cf<volume_is_readonly>(value);
    case property_id::is_package: return flag_from_cf<is_package>(value);
    case property_id::is_mount_trigger: return flag_from_cf<is_mount_trigger>(value);
    case property_id::is_char_device:
      return resource_type_from_cf<is_char_device>(value, cf::file_resource_type_character_special);
    case property_id::is_block_device:
      return resource_type_from_cf<is_block_device>(value, cf::file_resource_type_block_special);
    case property_id::is_pipe: return resource_type_from_cf<is_pipe>(value, cf::file_resource_type_named_pipe);
    case property_id::is_socket: return resource_type_from_cf<is_socket>(value, cf::file_resource_type_socket);
    case property_id::total_size: return count_from_cf<total_size>(value);
    case property_id::hardlink_count: return count_from_cf<hardlink_count>(value);
    case property_id::item_name: return text_from_cf<item_name>(value);
    case property_id::localized_name: return text_from_cf<localized_name>(value);
    case property_id::uniform_type_identifier: return text_from_cf<uniform_type_identifier>(value);
    case property_id::localized_type_description: return text_from_cf<localized_type_description>(value);
    case property_id::parent_directory_path: return url_path_from_cf<parent_directory_path>(value);
    case property_id::volume_path: return url_path_from_cf<volume_path>(value);
    case property_id::creation_date: return date_from_cf<creation_date>(value);
    case property_id::content_access_date: return date_from_cf<content_access_date>(value);
    case property_id::content_modification_date: return date_from_cf<content_modification_date>(value);
    case property_id::metadata_modification_date: return date_from_cf<metadata_modification_date>(value);
    // The boost::any holds the SecurityInformation handle, not the CFSecurityInformation inside
    // it. property_to_cf depends on this: it casts to the handle first and then asks for the inner
    // type.
    case property_id::security_info: {
      auto* security = as<cf::FileSecurity>(value, cf::Kind::file_security);
      if (security == nullptr) return {};
      return SecurityInformation(std::make_shared<CFSecurityInformation>(const_cast<cf::FileSecurity*>(security)));
    }
    case property_id::volume_identifier: {
      auto* identifier = as<cf::VolumeIdentifier>(value, cf::Kind::volume_identifier);
      if (identifier == nullptr) return {};
      return VolumeIdentifier(std::make_shared<CFVolumeIdentifier>(const_cast<cf::VolumeIdentifier*>(identifier)));
    }
    // These ids have no conversion here. Naming them instead of using a default label lets the
    // compiler warn when a new property_id is not handled.
    case property_id::item_size:
    case property_id::attribute_flags:
    case property_id::item_type:
    case property_id::volume_size:
    case property_id::volume_size_free:
    case property_id::null_property:
      return {};
  }
  // Reached only when id holds a value that matches none of the cases.
  return {};
}

// A non-null result carries a reference that the caller must release; null means there is no
// platform value. For convertible ids, value must hold exactly the type cast to below, and an
// empty boost::any raises boost::bad_any_cast.
cf::Object* property_to_cf(property_id id, const boost::any& value) {
  switch (id) {
    case property_id::is_directory:
    case property_id::is_file:
    case property_id::is_link:
    case property_id::is_volume:
    case property_id::is_immutable:
    case property_id::is_system_immutable:
    case property_id::is_hidden:
    case property_id::is_extension_hidden:
    case property_id::is_excluded_from_backup:
    case property_id::volume_is_casesensitive:
    case property_id::volume_is_readonly:
    case property_id::is_package:
    case property_id::is_mount_trigger:
      return flag_to_cf(value);
    case property_id::total_size:
    case property_id::hardlink_count:
      return count_to_cf(value);
    // Names are held as path_type, so they need a case apart from the u8string texts below:
    // casting one type to the other would throw.
    case property_id::item_name:
    case property_id::localized_name:
      return text_to_cf(boost::any_cast<const path_type&>(value).string());
    case property_id::uniform_type_identifier:
    case property_id::localized_type_description:
      return text_to_cf(boost::any_cast<const korvane::u8string&>(value));
    case property_id::creation_date:
    case property_id::content_access_date:
    case property_id::content_modification_date:
    case property_id::metadata_modification_date:
      return date_to_cf(value);
    case property_id::security_info: {
      auto* information = boost::any_cast<const SecurityInformation&>(value).as<CFSecurityInformation>();
      // Another kind of security information has no platform object and yields null. The retain
      // lets the returned object outlive the handle in value.
      return information ? cf::retain(information->object()) : nullptr;
    }
    // Some of these convert in one direction only: property_from_cf fills in the device, pipe and
    // socket flags, the two paths and the volume identifier, but nothing is produced for them
    // here. The value is not examined, so even an empty one is accepted.
    case property_id::is_char_device:
    case property_id::is_block_device:
    case property_id::is_pipe:
    case property_id::is_socket:
    case property_id::parent_directory_path:
    case property_id::volume_path:
    case property_id::volume_identifier:
    case property_id::item_size:
    case property_id::attribute_flags:
    case property_id::item_type:
    case property_id::volume_size:
    case property_id::volume_size_free:
    case property_id::null_property:
      return nullptr;
  }
  return nullptr;
}

}  // namespace KV::FS::detail
