/*
 * Maps the stream primitives onto a stdio FILE, opened either by path or from a descriptor handed
 * to the constructor. In the second case the FILE gets a duplicate, and the original stays with
 * the object until its destructor. The primitives that move data use the FILE's own position, so
 * _seek has to run before a read elsewhere in the file.
 */
#include "storage/byte_stream_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KV {

ByteStreamFile::ByteStreamFile(const korvane::u8string& path_) : path(path_) {}

ByteStreamFile::ByteStreamFile(const korvane::u8string& path_, int fd) : path(path_), descriptor_(fd) {}

ByteStreamFile::~ByteStreamFile() {
  // fclose closes only the FILE's own descriptor, so one handed to the constructor needs its own
  // close below.
  _close();
  if (descriptor_ >= 0) ::close(descriptor_);
}

bool ByteStreamFile::_open(int openMode) {
  const char* fopenMode = nullptr;
  switch (openMode) {
    case kRead: fopenMode = "rb"; break;
    case kWrite: fopenMode = "wb"; break;
    case kReadWrite: fopenMode = "r+b"; break;
    case kAppend: fopenMode = "ab"; break;
    default: return false;
  }
  if (descriptor_ < 0) {
    file = KV::fopen(path, fopenMode, &lastError);
    return file != nullptr;
  }
  if (openMode != kRead) return false;
  const int fd = fcntl(descriptor_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    ::close(fd);
    return false;
  }
  // The copy shares its position with the original: every open starts at the beginning.
  if (fseeko(file, 0, SEEK_SET) != 0) {
    // The FILE owns the duplicate by now, so it is released through fclose and not by a second
    // ::close.
    _close();
    return false;
  }
  return true;
}

bool ByteStreamFile::_close() {
  if (file == nullptr) return true;
  const int status = std::fclose(file);
  // Cleared even when fclose fails, because the FILE may not be used again and the destructor
  // calls _close once more.
  file = nullptr;
  return status == 0;
}

uint64_t ByteStreamFile::_length() {
  if (file == nullptr) return 0;
  // fstat sees only what has reached the kernel, so bytes still in the stdio buffer would be
  // missing from the size.
  std::fflush(file);
  struct stat st;
  if (fstat(fileno(file), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

bool ByteStreamFile::_seek(uint64_t p) {
  // The offset is signed, so a larger value would turn negative in the cast.
  if (file == nullptr || p > static_cast<uint64_t>(INT64_MAX)) return false;
  return fseeko(file, static_cast<off_t>(p), SEEK_SET) == 0;
}

int64_t ByteStreamFile::_read(void* buffer, uint64_t count) {
  if (file == nullptr) return -1;
  return static_cast<int64_t>(std::fread(buffer, 1, count, file));
}

int64_t ByteStreamFile::_write(const void* data, uint64_t count, uint64_t* fileLength) {
  if (file == nullptr) return -1;
  const uint64_t written = std::fwrite(data, 1, count, file);
  if (written != 0 && position + count > *fileLength) *fileLength = position + count;
  return static_cast<int64_t>(written);
}

}  // namespace KV
