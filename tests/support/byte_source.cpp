/*
 * Serves byte ranges from a file or from memory under one rule, and copies such a source into a
 * new file. Both readers clip a request with bytes_before, fetch that much and zero the rest of
 * the buffer, so a caller may ask past the end.
 */
#include "tests/support/byte_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "tests/support/output_file.h"

namespace qmtest {
namespace {

// How many of the `length` bytes from `offset` lie before `available`.
size_t bytes_before(uint64_t offset, uint64_t available, size_t length) {
  // The early return keeps the subtraction below from wrapping round. With 1200 bytes available,
  // 512 bytes from 1000 give 200.
  if (offset >= available) return 0;
  return static_cast<size_t>(std::min<uint64_t>(length, available - offset));
}

}  // namespace

FileSource::FileSource(const std::string& path) : path_(path) {
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Seeking to the end measures block devices as well as files.
  off_t end = fd_ < 0 ? -1 : lseek(fd_, 0, SEEK_END);
  if (end < 0) {
    // The reason is taken before close, which may change errno. The descriptor is closed here
    // because no destructor runs after a throwing constructor.
    std::string why = std::strerror(errno);
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("cannot open " + path + ": " + why);
  }
  size_ = static_cast<uint64_t>(end);
}

FileSource::~FileSource() { close(fd_); }

void FileSource::read(uint64_t offset, char* out, size_t length) const {
  size_t wanted = bytes_before(offset, size_, length);
  size_t done = 0;
  while (done < wanted) {
    ssize_t n = pread(fd_, out + done, wanted - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A read of zero bytes inside the measured size means that the file was cut after it was
    // opened.
    if (n <= 0) throw std::runtime_error("cannot read " + path_ + ": " + (n < 0 ? std::strerror(errno) : "file shrank"));
    done += static_cast<size_t>(n);
  }
  std::memset(out + wanted, 0, length - wanted);
}

void MemorySource::read(uint64_t offset, char* out, size_t length) const {
  size_t wanted = bytes_before(offset, bytes_.size(), length);
  if (wanted) std::memcpy(out, bytes_.data() + offset, wanted);
  std::memset(out + wanted, 0, length - wanted);
}

void write_source_to_file(const ByteSource& source, const std::string& path) {
  OutputFile out(path);
  std::vector<char> buffer(8 * 1024 * 1024);
  for (uint64_t at = 0; at < source.size();) {
    // A source of 20 MiB goes out in pieces of 8, 8 and 4 MiB.
    size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), source.size() - at));
    source.read(at, buffer.data(), n);
    out.append(std::string_view(buffer.data(), n));
    at += n;
  }
  out.close();
}

}  // namespace qmtest
