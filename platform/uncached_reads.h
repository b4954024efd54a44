// Reads that come from the medium itself, past the system's cache: what a read-back must see to
// tell what the device kept from what the system still holds of a write. The original platform
// turns the cache off on a descriptor (F_NOCACHE); Linux opens the device for direct I/O.
#pragma once

#include <string>

namespace platform {

// Opens the block device `path` for reading past the cache (close-on-exec, not exclusive: a
// writer's exclusive open of it may stand). Each read's buffer, offset and length must be
// aligned to the device's logical block size (a page-aligned buffer and 4096 bytes suit every
// device). A descriptor, or -1 with errno.
int open_uncached_reader(const std::string& path);

}  // namespace platform
