// Whole-file and interrupt-safe positional I/O.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// pread/pwrite, repeated for as long as the call is interrupted (EINTR). Any other failure
// gives -1 with errno set; short transfers are returned as they are.
ssize_t kv_pread(int fd, void* buffer, size_t count, uint64_t offset);
ssize_t kv_pwrite(int fd, const void* data, size_t count, uint64_t offset);
