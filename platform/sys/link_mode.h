// Permission bits of a file-system object itself, a symbolic link included.
#pragma once

#include <cstdint>

namespace platform::sys {

// Sets the permission bits of path without following a final symbolic link. A link's own bits
// are fixed on this system: asking for the bits it already has succeeds, anything else fails
// with EOPNOTSUPP. -1 with errno on failure, 0 on success.
int set_mode_nofollow(const char* path, uint16_t mode);

}  // namespace platform::sys
