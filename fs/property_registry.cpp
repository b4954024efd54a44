/*
 * Turns a property id into the object that serves it, by a switch over the id's number. Each case
 * asks property_object for its class, so an object comes into being when its case is first
 * reached, and code that calls property_object directly gets the same one. Callers here see only
 * property_base and handle values as boost::any.
 */
#include "fs/properties.h"

namespace KV::FS::detail {

const property_base& lookup_property(property_id id) {
  // The cast makes a negative id a large number: -1 becomes 4294967295 and ends in the default
  // case.
  switch (static_cast<uint32_t>(id)) {
    // The literals must equal the enumerators in property_id. The compiler does not check this:
    // every class converts to property_base, so a swapped pair would build and serve the wrong
    // property.
    case 0: return property_object<item_size>();
    case 1: return property_object<item_name>();
    case 2: return property_object<total_size>();
    case 3: return property_object<is_directory>();
    case 4: return property_object<is_file>();
    case 5: return property_object<is_link>();
    case 6: return property_object<is_char_device>();
    case 7: return property_object<is_block_device>();
    case 8: return property_object<is_pipe>();
    case 9: return property_object<is_socket>();
    case 10: return property_object<is_volume>();
    case 11: return property_object<is_immutable>();
    case 12: return property_object<is_system_immutable>();
    case 13: return property_object<is_hidden>();
    case 14: return property_object<is_extension_hidden>();
    case 15: return property_object<is_excluded_from_backup>();
    case 16: return property_object<creation_date>();
    case 17: return property_object<content_access_date>();
    case 18: return property_object<content_modification_date>();
    case 19: return property_object<metadata_modification_date>();
    case 20: return property_object<attribute_flags>();
    case 21: return property_object<hardlink_count>();
    case 22: return property_object<item_type>();
    case 23: return property_object<parent_directory_path>();
    case 24: return property_object<security_info>();
    case 25: return property_object<volume_path>();
    case 26: return property_object<volume_size>();
    case 27: return property_object<volume_size_free>();
    case 28: return property_object<volume_identifier>();
    case 29: return property_object<volume_is_casesensitive>();
    case 30: return property_object<volume_is_readonly>();
    case 31: return property_object<is_package>();
    case 32: return property_object<localized_name>();
    case 33: return property_object<uniform_type_identifier>();
    case 34: return property_object<localized_type_description>();
    case 35: return property_object<is_mount_trigger>();
    // There is no failure result, so a caller cannot tell an unknown number from 36 by the
    // returned object.
    default: return property_object<null_property>();
  }
}

}  // namespace KV::FS::detail
