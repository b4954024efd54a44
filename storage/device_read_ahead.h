// DeviceReadAhead: reads one range of a device in order, in pieces, on a thread of its own a few
// pieces ahead of its user, so that the device's reads and the user's work on what they gave
// (a read-back's checksums) overlap instead of taking turns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "storage/mapped_bytes.h"

namespace KV {

class DeviceReadAhead {
 public:
  struct Piece {
    const uint8_t* data = nullptr;
    uint64_t offset = 0;  // from the range's start
    uint64_t bytes = 0;   // of the range: 0 past its end
    int error = 0;        // the errno of a read that failed (EIO for one that came short)
  };

  // Reads bytes [0, length) of `fd`, which must stay open while this lives, in pieces of
  // `pieceBytes`, at most `depth` pieces ahead. Each read's length is rounded up to `alignment`
  // (the device's logical block, for reads past its cache: the range must then lie so far within
  // the device); buffers are page-aligned.
  DeviceReadAhead(int fd, uint64_t length, uint64_t pieceBytes, uint64_t alignment, unsigned depth = 3);
  // Stops reading and waits for the read under way.
  ~DeviceReadAhead();
  DeviceReadAhead(const DeviceReadAhead&) = delete;
  DeviceReadAhead& operator=(const DeviceReadAhead&) = delete;

  // Waits for the next piece; the piece taken before it is given back. After a piece with an
  // error, or one of 0 bytes, nothing more comes.
  Piece next();

 private:
  void work();
  // Reads the pieces until the range's end, a failed read or a stop.
  void read();

  const int fd_;
  const uint64_t length_, pieceBytes_, alignment_;
  const unsigned depth_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Piece> ready_;                 // read, not yet taken, in order
  std::vector<MappedBytes> free_;           // buffers to read into
  std::vector<MappedBytes> inUse_;          // one per piece taken or read and not given back
  bool taken_ = false;                      // the user holds the front buffer of inUse_
  bool stop_ = false;
  bool done_ = false;                       // the thread reads no more
  std::thread reader_;
};

}  // namespace KV
