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

// A name with the kind of entry that the listing gives for it (DT_REG, DT_DIR, DT_LNK, ...), or
// DT_UNKNOWN where the file system does not say. The kind is what the entry was when the folder
// was read: whoever opens the entry checks what it opened.
struct folder_entry {
  std::string name;
  unsigned char kind;
};

// As read_folder_names, with each name's kind.
bool read_folder_entries(int folder, std::vector<folder_entry>& entries);

}  // namespace platform::sys
