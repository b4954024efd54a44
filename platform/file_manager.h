// Moving and copying items by path, as the platform's file manager does it: neither call ever
// replaces an item that exists at the destination.
#pragma once

#include <string>

namespace platform::file_manager {

// Moves (renames) the item at `from` to `to` on the same file system. 0 on success, otherwise
// the error number: EEXIST when something exists at `to` (which is left untouched), EXDEV
// across file systems, or what the system answered.
int move_item(const std::string& from, const std::string& to);

// Copies the item at `from` to `to`, folders with everything in them; symbolic links are copied
// as links, never followed; modes and modification times are kept. 0 on success, otherwise the
// error number: EEXIST when something exists at `to`, ENOTSUP for a device, pipe or socket,
// ELOOP for folders nested deeper than max_copy_depth, or what the system answered. A failed
// copy removes what it had made, so `to` is then as it was.
int copy_item(const std::string& from, const std::string& to);

// Folder levels that copy_item descends at most.
inline constexpr int max_copy_depth = 64;

}  // namespace platform::file_manager
