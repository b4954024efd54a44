/*
 * Holds one constant record per property and hands it out by id. Lookup is plain array indexing,
 * so a row's position has to equal its id, and a compile-time check enforces that. An id outside
 * the table gets the null_property row, so the caller receives a reference to a static record
 * whatever number it passes.
 */
#include "fs/property_traits.h"

#include <array>
#include <cstddef>

namespace KV::FS::detail {
namespace {

constexpr uint32_t unranked = 0;
// The high bit makes the value negative once signed_set_order casts it: rank(0) becomes
// -2147483648 and rank(5) becomes -2147483643, both below the 0 of unranked. With higher values
// written first, unranked properties lead, the dates follow, and is_system_immutable at rank 0
// comes last.
constexpr uint32_t rank(uint32_t r) { return 0x80000000u + r; }

constexpr bool read_only = true;
constexpr bool writable = false;

// Indexed by id.
constexpr std::array<property_traits, property_count> table = {{
    {0, unranked, read_only, false},    // item_size
    {1, unranked, read_only, true},     // item_name
    {2, unranked, read_only, true},     // total_size
    {3, unranked, read_only, false},    // is_directory
    {4, unranked, read_only, false},    // is_file
    {5, unranked, read_only, false},    // is_link
    {6, unranked, read_only, false},    // is_char_device
    {7, unranked, read_only, false},    // is_block_device
    {8, unranked, read_only, false},    // is_pipe
    {9, unranked, read_only, false},    // is_socket
    {10, unranked, read_only, true},    // is_volume
    {11, rank(1), writable, false},     // is_immutable
    {12, rank(0), writable, false},     // is_system_immutable
    {13, unranked, writable, false},    // is_hidden
    {14, unranked, writable, false},    // is_extension_hidden
    {15, unranked, writable, true},     // is_excluded_from_backup
    {16, rank(5), writable, false},     // creation_date
    {17, rank(4), writable, false},     // content_access_date
    {18, rank(5), writable, false},     // content_modification_date
    {19, rank(4), writable, false},     // metadata_modification_date
    {20, rank(1), writable, false},     // attribute_flags
    {21, unranked, read_only, true},    // hardlink_count
    {22, unranked, read_only, false},   // item_type
    {23, unranked, read_only, true},    // parent_directory_path
    {24, rank(2), writable, false},     // security_info
    {25, unranked, read_only, true},    // volume_path
    {26, unranked, read_only, true},    // volume_size
    {27, unranked, read_only, true},    // volume_size_free
    {28, unranked, read_only, true},    // volume_identifier
    {29, unranked, read_only, true},    // volume_is_casesensitive
    {30, unranked, read_only, true},    // volume_is_readonly
    {31, unranked, writable, false},    // is_package
    {32, unranked, read_only, true},    // localized_name
    {33, unranked, read_only, true},    // uniform_type_identifier
    {34, unranked, read_only, true},    // localized_type_description
    {35, unranked, read_only, true},    // is_mount_trigger
    {36, unranked, read_only, true},    // null_property
}};

// Stops the build when a row is out of place, as traits_of would then return another property's
// facts. A forgotten last row is caught too: std::array zero-fills it, and its id of 0 does not
// match its index.
static_assert([] {
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i].id != static_cast<int32_t>(i)) return false;
  return true;
}());

}  // namespace

const property_traits& traits_of(property_id id) {
  // As an unsigned number a negative id becomes a huge index, -1 for example 4294967295, so one
  // comparison covers both ends of the range.
  auto index = static_cast<uint32_t>(id);
  return index < table.size() ? table[index] : table[static_cast<std::size_t>(property_id::null_property)];
}

}  // namespace KV::FS::detail
