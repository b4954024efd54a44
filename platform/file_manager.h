// Moving and copying items by path, as the platform's file manager does it: neither call ever
// replaces an item that exists at the destination.
#pragma once

#include <string>

namespace platform::file_manager {

// Moves (renames) the item at `from` to `to` on the same file system. 0 on success, otherwise
// the error number: EEXIST when something exists at `to` (which is left untouched), EXDEV
// across file systems, or what the system answered.
int move_item(const std::string& from, const std::string& to);
// move_item between names in open folders (AT_FDCWD: paths).
int move_item_at(int from_folder, const std::string& from, int to_folder, const std::string& to);

// Copies the item at `from` to `to` with the platform's copy (platform/sys/copy_file.h): folders
// with everything in them, symbolic links as links (never followed), data, modes, owners, times
// and extended attributes. 0 on success, otherwise the error number: EEXIST when something exists
// at `to`, ENOTSUP for a device, pipe or socket in the way, or what the copy answered. A failed
// copy takes away what it had made, so `to` is then as it was.
int copy_item(const std::string& from, const std::string& to);
// copy_item onto the name `to` in the open folder `to_folder`: nothing on the way is resolved by
// its path, and the copy and its clean-up stay inside that folder.
int copy_item_at(const std::string& from, int to_folder, const std::string& to);

}  // namespace platform::file_manager
