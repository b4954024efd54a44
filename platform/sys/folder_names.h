// The names in an open folder, read from the folder itself: every name as the file system keeps
// its bytes (UTF-8 or not), without "." and "..".
#pragma once

#include <string>
#include <vector>

namespace platform::sys {

// Appends the names of the folder open as `folder` (which stays open, at its place) to `names`,
// read in one go so that no listing is held open while the caller works through them. False
// with errno when the listing broke off.
bool read_folder_names(int folder, std::vector<std::string>& names);

}  // namespace platform::sys
