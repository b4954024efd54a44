// The names of the 37 properties of a file item. An id is also the value of item_type, which
// names the kind of object by the id of its test (is_directory, is_file, ...; null_property for a
// kind that has no test).
#pragma once

#include <cstdint>

namespace KV::FS {

enum class property_id : int32_t {
  item_size = 0,
  item_name = 1,
  total_size = 2,
  is_directory = 3,
  is_file = 4,
  is_link = 5,
  is_char_device = 6,
  is_block_device = 7,
  is_pipe = 8,
  is_socket = 9,
  is_volume = 10,
  is_immutable = 11,
  is_system_immutable = 12,
  is_hidden = 13,
  is_extension_hidden = 14,
  is_excluded_from_backup = 15,
  creation_date = 16,
  content_access_date = 17,
  content_modification_date = 18,
  metadata_modification_date = 19,
  attribute_flags = 20,
  hardlink_count = 21,
  item_type = 22,
  parent_directory_path = 23,
  security_info = 24,
  volume_path = 25,
  volume_size = 26,
  volume_size_free = 27,
  volume_identifier = 28,
  volume_is_casesensitive = 29,
  volume_is_readonly = 30,
  is_package = 31,
  localized_name = 32,
  uniform_type_identifier = 33,
  localized_type_description = 34,
  is_mount_trigger = 35,
  null_property = 36,
};

// Number of ids, null_property included.
inline constexpr int32_t property_count = 37;

}  // namespace KV::FS
