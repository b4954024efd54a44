// The value of attribute_flags: the BSD file-flags word of an item. The low 16 bits are the
// owner's flags, the high 16 bits the super-user's.
#pragma once

#include <cstdint>

#include "platform/sys/file_flags.h"

namespace KV::FS {

struct AttributeFlags {
  uint32_t word = 0;

  friend bool operator==(const AttributeFlags&, const AttributeFlags&) = default;
};

// The bits of the word that properties of their own stand for.
inline constexpr uint32_t flag_no_dump = platform::sys::file_flag_no_dump;                    // is_excluded_from_backup
inline constexpr uint32_t flag_user_immutable = platform::sys::file_flag_immutable;           // is_immutable
inline constexpr uint32_t flag_hidden = platform::sys::file_flag_hidden;                      // is_hidden
inline constexpr uint32_t flag_system_immutable = platform::sys::file_flag_system_immutable;  // is_system_immutable
inline constexpr uint32_t owner_flags_mask = 0xFFFF;  // what a user other than root may change

}  // namespace KV::FS
