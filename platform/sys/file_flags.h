// The BSD file-flags word (st_flags) of a file-system object, assembled from what this platform
// keeps:
//   0x1     no-dump            the file system's no-dump attribute (FS_NODUMP_FL)
//   0x8000  hidden             the invisible bit of the file-manager information (file_manager_info.h)
//   0x20000 system immutable   the file system's immutable attribute (FS_IMMUTABLE_FL)
// The file systems keep their attributes only for regular files and folders. No other bit has an
// equivalent here: the owner's immutable flag 0x2 always reads as clear, and a word that sets a
// bit without an equivalent cannot be written.
#pragma once

#include <cstdint>
#include <system_error>

namespace platform::sys {

inline constexpr uint32_t file_flag_no_dump = 0x1;             // UF_NODUMP
inline constexpr uint32_t file_flag_immutable = 0x2;           // UF_IMMUTABLE, no equivalent
inline constexpr uint32_t file_flag_hidden = 0x8000;           // UF_HIDDEN
inline constexpr uint32_t file_flag_system_immutable = 0x20000;  // SF_IMMUTABLE
inline constexpr uint32_t supported_file_flags = file_flag_no_dump | file_flag_hidden | file_flag_system_immutable;

// The flags of path without following a final link, as lstat with st_flags would give them.
// 0 with ec set when the object cannot be examined (the lstat errno); a flag that cannot be read
// is reported clear.
uint32_t file_flags(const char* path, std::error_code& ec);

// Makes the word of path itself equal to flags. Fails with EOPNOTSUPP for a bit without an
// equivalent or one the object cannot carry, with EPERM without the right to change the
// immutable attribute, and with the errno of any failing call. False with ec set on failure.
bool set_file_flags(const char* path, uint32_t flags, std::error_code& ec);

}  // namespace platform::sys
