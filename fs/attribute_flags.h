// The value of attribute_flags: the BSD file-flags word of an item. The low 16 bits are the
// owner's flags, the high 16 bits the super-user's.
#pragma once

#include <cstdint>

namespace KV::FS {

struct AttributeFlags {
  uint32_t word = 0;

  friend bool operator==(const AttributeFlags&, const AttributeFlags&) = default;
};

// The bits that this system reads and writes.
inline constexpr uint32_t flag_no_dump = 0x1;               // is_excluded_from_backup
inline constexpr uint32_t flag_user_immutable = 0x2;        // is_immutable
inline constexpr uint32_t flag_hidden = 0x8000;             // is_hidden
inline constexpr uint32_t flag_system_immutable = 0x20000;  // is_system_immutable
inline constexpr uint32_t owner_flags_mask = 0xFFFF;        // what a user other than root may change

}  // namespace KV::FS
