// KV::ByteStreamFile: a byte stream over a file, read and written through stdio.
#pragma once

#include <cstdio>

#include "foundation/u8string.h"
#include "storage/byte_stream.h"

namespace KV {

class ByteStreamFile : public ByteStream {
 public:
  // Nothing is opened until open().
  explicit ByteStreamFile(const korvane::u8string& path);
  // A stream over the file already open as `fd` (taken over; `path` only names it), read from
  // its start: for a file that was checked when it was opened and must not be looked up again.
  // Only reading opens it.
  ByteStreamFile(const korvane::u8string& path, int fd);
  // Closes the file.
  ~ByteStreamFile() override;

  // Opens the file "rb", "wb", "r+b" or "ab" for modes 1 to 4 (close-on-exec); the reason of a
  // failure goes to lastError. Any other mode: false.
  bool _open(int mode) override;
  // True when no file is open or fclose succeeded.
  bool _close() override;
  // The file's size after flushing pending output; 0 with no file or when fstat fails.
  uint64_t _length() override;
  // With no file open: false, -1 and -1.
  bool _seek(uint64_t p) override;
  int64_t _read(void* buffer, uint64_t count) override;
  int64_t _write(const void* data, uint64_t count, uint64_t* length) override;

  korvane::u8string path;
  FILE* file = nullptr;

 private:
  int descriptor_ = -1;
};

}  // namespace KV
