// What the platform's file catalog keeps about one file-system object for the folder statistics:
// whether it is a folder, and the logical and physical sizes of its two forks. A Linux file has
// one fork, its data; its resource fork is always empty.
#pragma once

#include <cstdint>
#include <system_error>

namespace platform::sys {

struct fork_sizes {
  uint64_t data_logical = 0;   // the file's length
  uint64_t data_physical = 0;  // the bytes allocated to it (less than its length when sparse)
  uint64_t resource_logical = 0;
  uint64_t resource_physical = 0;
};

struct catalog_information {
  bool folder = false;
  fork_sizes forks;  // all zero for a folder
};

// The catalog information of path itself (a final symbolic link is described, not followed: a
// link's data is its target's text). False with ec set when path cannot be examined.
bool read_catalog_information(const char* path, catalog_information& out, std::error_code& ec);

}  // namespace platform::sys
