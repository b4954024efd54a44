#include "storage/byte_stream_file.h"

#include <sys/stat.h>

namespace KV {

ByteStreamFile::ByteStreamFile(const korvane::u8string& path_) : path(path_) {}

ByteStreamFile::~ByteStreamFile() { _close(); }

bool ByteStreamFile::_open(int openMode) {
  const char* fopenMode = nullptr;
  switch (openMode) {
    case kRead: fopenMode = "rb"; break;
    case kWrite: fopenMode = "wb"; break;
    case kReadWrite: fopenMode = "r+b"; break;
    case kAppend: fopenMode = "ab"; break;
    default: return false;
  }
  file = KV::fopen(path, fopenMode, &lastError);
  return file != nullptr;
}

bool ByteStreamFile::_close() {
  if (file == nullptr) return true;
  const int status = std::fclose(file);
  file = nullptr;
  return status == 0;
}

uint64_t ByteStreamFile::_length() {
  if (file == nullptr) return 0;
  std::fflush(file);
  struct stat st;
  if (fstat(fileno(file), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

bool ByteStreamFile::_seek(uint64_t p) {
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
