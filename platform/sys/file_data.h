// Copying the bytes of one open regular file into another, keeping holes: only the data regions
// that the file system reports (SEEK_DATA, SEEK_HOLE) are copied, through copy_file_range where
// the kernel allows it and read/write otherwise, and the destination is given the source's length.
#pragma once

#include <system_error>

namespace platform::sys {

// Copies the data of from (open for reading) into to (open for writing, empty) and sets to's
// length to from's. Regions of from that read as holes stay holes in to. False with ec set on
// the first failing call (ENOSPC when the destination is full).
bool copy_file_data(int from, int to, std::error_code& ec);

}  // namespace platform::sys
