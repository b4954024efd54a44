// KV::ByteStreamRange: a window onto another stream, bytes [offset, offset + size) of its parent
// presented as a stream of length `size` (a partition of a disk, made by KV::openPartition). Its
// alignment is 0, so every read goes straight to the parent's read, which applies the parent's
// own alignment rules.
#pragma once

#include <cstdint>
#include <memory>

#include "storage/byte_stream.h"

namespace KV {

class ByteStreamRange : public ByteStream {
 public:
  // Nothing is read until the first read; open it in the parent's mode.
  ByteStreamRange(std::shared_ptr<ByteStream> parent, uint64_t offset, uint64_t size);

  uint64_t _length() override;  // size
  // Succeeds for p strictly inside the window, within the parent's length, and a parent that is
  // not in append mode; moves the parent's position there.
  bool _seek(uint64_t p) override;
  // Reads at the window position through the parent, never past the window's end: the parent's
  // result, or -1 at or past the end, past the parent's length, or for a parent in append mode.
  int64_t _read(void* buffer, uint64_t count) override;

  std::shared_ptr<ByteStream> parent;
  uint64_t offset;
  uint64_t size;
  uint64_t windowPosition = 0;

 private:
  // Seeks the parent to offset + p; false when that lies past the parent's length or the
  // parent is in append mode.
  bool positionParent(uint64_t p);
};

}  // namespace KV
