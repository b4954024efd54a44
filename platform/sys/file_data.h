// Copying the bytes of one open regular file into another, keeping holes: of a file that may
// have holes (fewer blocks than its length needs) only the data regions that the file system
// reports (SEEK_DATA, SEEK_HOLE) are copied; the bytes go through copy_file_range where the kernel
// allows it and read/write otherwise. A file without holes is copied straight, as cp copies it:
// nothing is asked of the file system but the bytes.
#pragma once

#include <sys/stat.h>

#include <system_error>

namespace platform::sys {

// Copies the data of from (open for reading, with the status `source`) into to (open for
// writing, empty), up to source's length; to ends where from ends, also in a hole. A file that
// shrinks meanwhile is copied up to its new end; what it grows by meanwhile is left out. False
// with ec set on the first failing call (ENOSPC when the destination is full, ECANCELED once the
// run is canceled).
bool copy_file_data(int from, int to, const struct stat& source, std::error_code& ec);

}  // namespace platform::sys
