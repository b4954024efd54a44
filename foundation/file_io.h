// Whole-file and interrupt-safe positional I/O.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/error.h"
#include "foundation/u8string.h"

// pread/pwrite, repeated for as long as the call is interrupted (EINTR), unless the run is being
// canceled (platform/cancellation.h): then -1 with EINTR. Any other failure gives -1 with errno
// set; short transfers are returned as they are.
ssize_t kv_pread(int fd, void* buffer, size_t count, uint64_t offset);
ssize_t kv_pwrite(int fd, const void* data, size_t count, uint64_t offset);

namespace KV {

// The whole content of the file; empty when it cannot be opened or a read fails part way (a
// read error never passes for the end of the file). Use the form below to tell those apart from
// an empty file.
std::string read_file_contents(const korvane::u8string& path);
// The whole content into `contents`; false (contents empty, the system error in the slot) when
// the file cannot be opened or a read fails, or (EFBIG) when it holds more than `max_size` bytes:
// callers bound what they read from a volume that comes from outside.
bool read_file_contents(const korvane::u8string& path, std::string& contents, ErrorSlot slot,
                        size_t max_size = SIZE_MAX);

// Makes `size` bytes the file's whole content (creating or truncating it); true only when every
// byte reached the file: the write, the flush and the close all succeeded. On failure the
// system error goes to the slot and the file may hold part of the data.
bool write_file_contents(const void* data, size_t size, const korvane::u8string& path, ErrorSlot slot = nullptr);

}  // namespace KV
