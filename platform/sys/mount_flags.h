// The flags of a mounted file system in the terms of the original platform's statfs, as far as
// Linux can state them: read-only, and "do not browse" (a volume that file managers do not list).
//
// Linux has no "do not browse" flag. What it has, and the original platform has not, are bind
// mounts: one file system mounted on several folders at once. Only one of them is the volume's own
// mount; the others show the same volume again, and are marked "do not browse" so that nothing
// lists or offers one volume twice. Of the mounts of one file system (one device number), the
// volume's own is the first mount of the whole file system (root "/") in table order, else the
// first mount of a part of it (its origin is gone); every other one is a bind mount.
#pragma once

#include <cstdint>
#include <system_error>
#include <vector>

#include "platform/sys/mount_table.h"

namespace platform::sys {

inline constexpr uint32_t mount_flag_read_only = 0x1;
inline constexpr uint32_t mount_flag_dont_browse = 0x100000;

// Whether `mount` (an entry of `table`) is a bind mount by the rule above.
bool is_bind_mount(const mount_entry& mount, const std::vector<mount_entry>& table);

// The flags of `mount` among the entries of `table`.
uint32_t mount_flags(const mount_entry& mount, const std::vector<mount_entry>& table);

// The flags of the file system that holds `path` (its topmost mount, links followed); false with
// ec set when the path or its mount cannot be found.
bool mount_flags_of(const char* path, uint32_t& flags, std::error_code& ec, const char* mountinfo = default_mountinfo);

}  // namespace platform::sys
