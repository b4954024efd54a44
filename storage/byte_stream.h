// KV::ByteStream: a positioned source of bytes, the common ground of files, disk devices, windows
// onto another stream and the disk inside a disk image. The base class keeps the position, the
// length (computed once, at open) and one alignment block, and implements the reading rules
// once; a concrete stream overrides the primitives (the members with a leading underscore).
//
// Reading rules: a read that is aligned to the stream's alignment in position and count goes
// straight to the resource, into the caller's buffer; any other read goes through the block
// buffer, one aligned block per primitive read, and ends at the first short block.
//
// Streams are made with std::make_shared and held by shared pointers; a window and a disk image
// keep their parent alive that way. One thread uses a stream (and its parents) at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/error.h"

namespace KV {

class ByteStream {
 public:
  // Open modes. Streams in kWrite and kAppend mode cannot be read; kAppend cannot be positioned.
  enum Mode : int { kRead = 1, kWrite = 2, kReadWrite = 3, kAppend = 4 };

  ByteStream() = default;
  // Frees the block buffer; the concrete stream's destructor releases its resource.
  virtual ~ByteStream();
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  // Acquires the resource in `mode` and takes its length, block size and alignment; position 0.
  // False when already open (nothing changes) or when the resource cannot be opened.
  bool open(int mode);
  // Moves the position to p; the resource is positioned by the next read. False when p is past
  // the length (p equal to the length is accepted) or the stream is in append mode.
  bool seek(uint64_t p);
  // Reads up to `count` bytes at the position and advances it by what was read. Returns the
  // byte count (short at the end of the data, 0 when a pending seek is refused), or -1 when
  // nothing could be read or the mode does not allow reading.
  int64_t read(void* buffer, uint64_t count);

  // Primitives, called by the operations above; the defaults suit a stream without them.
  virtual bool _open(int mode);     // acquire the resource; default true
  virtual bool _close();            // release it; default true
  virtual uint64_t _length();       // bytes available; default throws std::runtime_error
  virtual uint32_t _blockSize();    // natural block size; default 512
  virtual uint32_t _alignment();    // required I/O alignment, 0 for none; default 0
  // Positions the resource at p; default throws std::runtime_error.
  virtual bool _seek(uint64_t p);
  // Reads at the resource's position: the byte count, or -1; default throws std::runtime_error.
  virtual int64_t _read(void* buffer, uint64_t count);
  // Writes at the resource's position, raising *length when the data grows; the byte count
  // written. Default throws std::runtime_error.
  virtual int64_t _write(const void* data, uint64_t count, uint64_t* length);

  std::shared_ptr<Error> lastError;  // why the last open failed, for the owner to report
  bool isOpen = false;
  uint64_t position = 0;
  uint64_t length = 0;               // from _length at open, never refreshed
  std::vector<uint8_t> blockBuffer;  // one alignment block for unaligned reads
  int mode = 0;                      // the Mode given to open; 0 before
  bool pendingSeek = false;          // `position` moved; the resource has not followed yet
  uint32_t blockSize = 0;            // from _blockSize at open
  uint32_t alignment = 0;            // from _alignment at open

 private:
  int64_t readThroughBlocks(void* buffer, uint64_t count);
};

// Positions `stream` at `at` (the seek rule) and reads; true only when exactly `count` bytes came.
bool readFully(ByteStream& stream, uint64_t at, void* buffer, uint64_t count);

}  // namespace KV
