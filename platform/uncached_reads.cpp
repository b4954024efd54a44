/*
 * Opens a path read-only with O_DIRECT, bypassing the page cache.
 */
#include "platform/uncached_reads.h"

#include <fcntl.h>

namespace platform {

int open_uncached_reader(const std::string& path) { return open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC); }

}  // namespace platform
