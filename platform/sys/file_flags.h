// The BSD file flags (st_flags) of a file-system object, as far as this platform keeps them.
// "hidden" is the invisible bit of the file-manager information (file_manager_info.h).
#pragma once

#include <cstdint>
#include <system_error>

namespace platform::sys {

inline constexpr uint32_t file_flag_hidden = 0x8000;  // UF_HIDDEN

// The flags of path without following a final link, as lstat with st_flags would give them.
// 0 with ec set when the object cannot be examined (the lstat errno); a flag that cannot be read
// is reported clear.
uint32_t file_flags(const char* path, std::error_code& ec);

}  // namespace platform::sys
