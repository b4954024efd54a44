// Extended attributes of a file-system object itself (a symbolic link is not followed).
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace platform::sys {

// Copies the NUL-separated list of attribute names into buffer and returns its length; with a
// null buffer (size 0) returns the length the list needs. -1 with errno on failure.
ssize_t list_attribute_names(const char* path, char* buffer, size_t size);

// The size of one attribute's value; -1 with errno when there is none or it cannot be read.
ssize_t attribute_value_size(const char* path, const char* name);

}  // namespace platform::sys
