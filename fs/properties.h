// The 37 properties of a file item: one class per property, each with exactly one instance
// reached through lookup_property.
#pragma once

#include <memory>

#include "foundation/error.h"
#include "foundation/filesystem.h"
#include "foundation/u8string.h"
#include "fs/attribute_flags.h"
#include "fs/item_date.h"
#include "fs/property.h"
#include "fs/property_errors.h"
#include "fs/property_id.h"
#include "fs/property_traits.h"
#include "fs/security_information.h"
#include "fs/size_info.h"
#include "fs/volume_identifier.h"

namespace KV::FS {

// clang-format off
class item_size final : public detail::property_of<property_id::item_size, size_info> {};
// The value is a path rather than a string. Two hard links share an identity, and with it a cache
// entry, but not a name, so a stored name could be the other link's.
class item_name final : public detail::property_of<property_id::item_name, detail::path_type> {};
// A bare uint64_t, unlike item_size with its size_info. The type must match exactly: boost::any(5)
// holds an int, so from_any raises boost::bad_any_cast instead of widening it.
class total_size final : public detail::property_of<property_id::total_size, uint64_t> {};
// As with the other bool properties, from_any turns an empty value into false, so a failed read
// looks like a plain "no" unless the caller tests for empty or looks at the slot.
class is_directory final : public detail::property_of<property_id::is_directory, bool> {};
class is_file final : public detail::property_of<property_id::is_file, bool> {};
class is_link final : public detail::property_of<property_id::is_link, bool> {};
class is_char_device final : public detail::property_of<property_id::is_char_device, bool> {};
class is_block_device final : public detail::property_of<property_id::is_block_device, bool> {};
class is_pipe final : public detail::property_of<property_id::is_pipe, bool> {};
class is_socket final : public detail::property_of<property_id::is_socket, bool> {};
class is_volume final : public detail::property_of<property_id::is_volume, bool> {};
class is_immutable final : public detail::property_of<property_id::is_immutable, bool> {};
class is_system_immutable final : public detail::property_of<property_id::is_system_immutable, bool> {};
class is_hidden final : public detail::property_of<property_id::is_hidden, bool> {};
class is_extension_hidden final : public detail::property_of<property_id::is_extension_hidden, bool> {};
class is_excluded_from_backup final : public detail::property_of<property_id::is_excluded_from_backup, bool> {};
class creation_date final : public detail::property_of<property_id::creation_date, item_date> {};
class content_access_date final : public detail::property_of<property_id::content_access_date, item_date> {};
class content_modification_date final : public detail::property_of<property_id::content_modification_date, item_date> {};
// The cache casts this value to item_date to judge whether an entry is current. With another value
// type here, is_current would raise boost::bad_any_cast and dates_equal would find no two dates
// equal, so nothing would be stored or answered from the table.
class metadata_modification_date final : public detail::property_of<property_id::metadata_modification_date, item_date> {};
class attribute_flags final : public detail::property_of<property_id::attribute_flags, AttributeFlags> {};
class hardlink_count final : public detail::property_of<property_id::hardlink_count, uint64_t> {};
// The value is itself an id: a directory gives is_directory, number 3. An empty value becomes
// property_id{} in from_any, which is 0 and so reads as item_size, not as null_property.
class item_type final : public detail::property_of<property_id::item_type, property_id> {};
class parent_directory_path final : public detail::property_of<property_id::parent_directory_path, detail::path_type> {};
class security_info final : public detail::property_of<property_id::security_info, SecurityInformation> {};
class volume_path final : public detail::property_of<property_id::volume_path, detail::path_type> {};
class volume_size final : public detail::property_of<property_id::volume_size, size_info> {};
// Free space changes with writes elsewhere on the volume, which need not move this item's metadata
// date, so a stamp could not show that a stored value is out of date.
class volume_size_free final : public detail::property_of<property_id::volume_size_free, size_info> {};
class volume_identifier final : public detail::property_of<property_id::volume_identifier, VolumeIdentifier> {};
class volume_is_casesensitive final : public detail::property_of<property_id::volume_is_casesensitive, bool> {};
class volume_is_readonly final : public detail::property_of<property_id::volume_is_readonly, bool> {};
class is_package final : public detail::property_of<property_id::is_package, bool> {};
class localized_name final : public detail::property_of<property_id::localized_name, detail::path_type> {};
class uniform_type_identifier final : public detail::property_of<property_id::uniform_type_identifier, korvane::u8string> {};
class localized_type_description final : public detail::property_of<property_id::localized_type_description, korvane::u8string> {};
// Number 35 is the upper bound of the loop in cacheable_properties. A property numbered after it
// is not read along with the others until that bound moves.
class is_mount_trigger final : public detail::property_of<property_id::is_mount_trigger, bool> {};
class null_property final : public detail::property_of<property_id::null_property, void*> {};
// clang-format on

namespace detail {

// The object of an id from 0 to 35; null_property's for 36 and every other number. Each object is
// made on its first request and lives until the process ends.
const property_base& lookup_property(property_id id);

// The one instance of a property class, for code that knows the value type (from_any, to_any).
template <typename P>
const P& property_object() {
  // Initialised once even when several threads ask first at the same time. The class has a trivial
  // destructor, so nothing is torn down at exit and destructors of other static objects can still
  // use the reference.
  static const P instance;
  return instance;
}

}  // namespace detail

}  // namespace KV::FS
