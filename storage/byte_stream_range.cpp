#include "storage/byte_stream_range.h"

#include <algorithm>
#include <utility>

namespace KV {

ByteStreamRange::ByteStreamRange(std::shared_ptr<ByteStream> parent_, uint64_t offset_, uint64_t size_)
    : parent(std::move(parent_)), offset(offset_), size(size_) {}

uint64_t ByteStreamRange::_length() { return size; }

bool ByteStreamRange::positionParent(uint64_t p) {
  // Checked first so that offset + p cannot wrap: the range comes from a partition map on the disk.
  if (parent->length < offset || parent->length - offset < p) return false;
  return parent->seek(offset + p);
}

bool ByteStreamRange::_seek(uint64_t p) {
  if (p >= size || !positionParent(p)) return false;
  windowPosition = p;
  return true;
}

int64_t ByteStreamRange::_read(void* buffer, uint64_t count) {
  if (windowPosition >= size || !positionParent(windowPosition)) return -1;
  const int64_t n = parent->read(buffer, std::min(count, size - windowPosition));
  if (n > 0) windowPosition += static_cast<uint64_t>(n);
  return n;
}

}  // namespace KV
