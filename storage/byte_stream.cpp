/*
 * Keeps the position and mode rules that concrete streams share and calls their primitives to move
 * the data. open must succeed first, because seek and read rely on the length and alignment it
 * stores. seek only records the new position; read applies it, either straight into the caller's
 * buffer or block by block through readThroughBlocks. A primitive may read at `position` itself,
 * so that field must be right before each _read.
 */
#include "storage/byte_stream.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace KV {

ByteStream::~ByteStream() = default;

bool ByteStream::open(int newMode) {
  if (isOpen) return false;
  mode = newMode;
  // The resource is acquired before the calls below, since a stream may know its length and
  // alignment only once it is open.
  if (!_open(newMode)) return false;
  length = _length();
  isOpen = true;
  position = 0;
  blockSize = _blockSize();
  alignment = _alignment();
  return true;
}

bool ByteStream::seek(uint64_t p) {
  if (p > length || mode == kAppend) return false;
  // Staying at the same position sets no flag, so sequential reads need no primitive seek.
  if (p != position) {
    position = p;
    pendingSeek = true;
  }
  return true;
}

int64_t ByteStream::read(void* buffer, uint64_t count) {
  if (mode == kWrite || mode == kAppend) return -1;
  if (alignment != 0 && (position % alignment != 0 || count % alignment != 0)) {
    return readThroughBlocks(buffer, count);
  }
  if (pendingSeek && !_seek(position)) return 0;
  pendingSeek = false;
  const int64_t n = _read(buffer, count);
  if (n < 0) return -1;
  position += static_cast<uint64_t>(n);
  return n;
}

int64_t ByteStream::readThroughBlocks(void* buffer, uint64_t count) {
  const uint64_t a = alignment;
  const uint64_t entry = position;
  // With alignment 512, position 700 and count 1000, skip is 188: the blocks at 512, 1024 and 1536
  // give 324, 512 and 164 bytes.
  uint64_t skip = position % a;
  if (!_seek(position - skip)) return -1;
  position -= skip;
  blockBuffer.resize(a);

  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t total = 0;
  uint64_t remaining = count;
  while (remaining > 0) {
    const int64_t n = _read(blockBuffer.data(), a);
    if (n < 0) {
      // The resource's own position is unknown after a failure: the next read positions it.
      pendingSeek = true;
      return total > 0 ? static_cast<int64_t>(total) : -1;
    }
    // Only the bytes the resource delivered are handed out: a short block is the end of the
    // data, never a block of stale buffer contents.
    const uint64_t got = std::min<uint64_t>(static_cast<uint64_t>(n), a);
    // A block that ends before skip gives 0 bytes, where got - skip would wrap around.
    const uint64_t take = std::min({remaining, a - skip, got > skip ? got - skip : 0});
    std::memcpy(out, blockBuffer.data() + skip, take);
    out += take;
    total += take;
    remaining -= take;
    if (got < a) {
      position = entry + total;
      pendingSeek = true;
      return static_cast<int64_t>(total);
    }
    position += a;
    skip = 0;
  }
  position = entry + count;
  // No seek is due: if the new position is aligned, the resource already stands there; if not, the
  // next read comes through here again and seeks first.
  pendingSeek = false;
  return static_cast<int64_t>(total);
}

bool readFully(ByteStream& stream, uint64_t at, void* buffer, uint64_t count) {
  return stream.seek(at) && stream.read(buffer, count) == static_cast<int64_t>(count);
}

bool ByteStream::_open(int) { return true; }

bool ByteStream::_close() { return true; }

uint64_t ByteStream::_length() { throw std::runtime_error("unimplemented length method"); }

uint32_t ByteStream::_blockSize() { return 512; }

uint32_t ByteStream::_alignment() { return 0; }

bool ByteStream::_seek(uint64_t) { throw std::runtime_error("unimplemented seek method"); }

int64_t ByteStream::_read(void*, uint64_t) { throw std::runtime_error("unimplemented read method"); }

int64_t ByteStream::_write(const void*, uint64_t, uint64_t*) {
  throw std::runtime_error("unimplemented write method");
}

}  // namespace KV
