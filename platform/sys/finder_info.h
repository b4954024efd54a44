// The invisible bit of an object's Finder information: the 32-byte extended attribute that
// HFS+ keeps for every file and folder. The kernel's HFS+ driver shows it in its "osx."
// namespace; on other file systems it is kept in the "user." namespace.
#pragma once

namespace platform::sys {

// True when the attribute exists and its invisible bit is set; false otherwise (also when it
// cannot be read).
bool finder_info_hidden(const char* path);

// Sets or clears the invisible bit, making the attribute when it is missing and the bit is to
// be set. 0 on success, -1 with errno on failure.
int set_finder_info_hidden(const char* path, bool hidden);

}  // namespace platform::sys
