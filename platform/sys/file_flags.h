// The BSD file-flags word of a file-system object, assembled from what this system has:
//   0x1     no-dump            the file system's no-dump attribute (FS_NODUMP_FL)
//   0x8000  hidden             the invisible bit of the object's Finder information attribute
//   0x20000 system immutable   the file system's immutable attribute (FS_IMMUTABLE_FL)
// The file systems keep their attributes only for regular files and folders. No other bit has
// an equivalent here: the owner's immutable flag 0x2 always reads as clear, and a word that sets
// a bit without an equivalent cannot be written.
#pragma once

#include <cstdint>

namespace platform::sys {

inline constexpr uint32_t file_flag_no_dump = 0x1;
inline constexpr uint32_t file_flag_hidden = 0x8000;
inline constexpr uint32_t file_flag_system_immutable = 0x20000;
inline constexpr uint32_t supported_file_flags = file_flag_no_dump | file_flag_hidden | file_flag_system_immutable;

// The word of path itself (a final symbolic link is not followed). Fails (false, errno) only
// when the object cannot be examined; attributes that cannot be read count as clear.
bool file_flags_of(const char* path, uint32_t& flags);

// Makes the word of path itself equal to flags. Fails with EOPNOTSUPP for a bit without an
// equivalent or one the object cannot carry, with EPERM without the right to change the
// immutable attribute, and with the errno of any failing call. 0 on success, -1 on failure.
int set_file_flags(const char* path, uint32_t flags);

}  // namespace platform::sys
