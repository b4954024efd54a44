// UDIFDecodeAhead: reads a run of a UDIF image's sectors in order while a small pool of threads
// decodes the chunks ahead of the reader. Decoding is what a sequential read of a compressed
// image spends its time on; the chunks are independent, so the machine's cores can share it
// while the reader copies and writes what is ready.
//
// Chunks are handed out strictly in order. The memory that decoded and decoding chunks hold
// (their sectors and their stored bytes, and the buffers of chunks read that wait to be reused)
// stays within a fixed budget whatever their size: a chunk is started only when it fits beside
// those in flight, and a chunk larger than the whole budget only when nothing else is in flight,
// so large chunks are decoded one at a time and never multiply memory. Besides the budget, each
// thread keeps the stored bytes of its last chunk when they are small (UDIFStoredBytes). Zero-filled
// chunks cost nothing and are read as zeros.
//
// Only for images whose chunks do not overlap (DiskImageUDIF::chunksAreDisjoint): then what a
// sector reads does not depend on what was read before it, and decoding out of turn reads the
// same bytes as the image's own readSectors would.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "storage/disk_image_udif.h"
#include "storage/mapped_bytes.h"

namespace KV {

class UDIFDecodeAhead {
 public:
  // Bytes that decoded and decoding chunks may hold at once, unless one chunk alone is larger.
  static constexpr uint64_t kDefaultBudget = 32ull << 20;

  struct Options {
    uint64_t budget = kDefaultBudget;
    unsigned threads = 0;  // decoding threads; 0: one per core
  };

  // Starts decoding sectors [first, first + count) of `image`, which must outlive this object and
  // have disjoint chunks; `count` must not reach past the image's last sector.
  UDIFDecodeAhead(DiskImageUDIF& image, uint64_t first, uint64_t count, Options options);
  UDIFDecodeAhead(DiskImageUDIF& image, uint64_t first, uint64_t count)
      : UDIFDecodeAhead(image, first, count, Options{}) {}
  // Stops the threads (each finishes the chunk it decodes) and waits for them.
  ~UDIFDecodeAhead();
  UDIFDecodeAhead(const UDIFDecodeAhead&) = delete;
  UDIFDecodeAhead& operator=(const UDIFDecodeAhead&) = delete;

  // Copies the next `count` sectors into `buffer`, waiting for them to be decoded: the number of
  // sectors copied (fewer only at the end of the run, 0 there), or -1 when one of them cannot be
  // read (no chunk holds it, or its chunk does not decode; logged at level 7). After -1 every
  // later read gives -1.
  int64_t read(void* buffer, uint64_t count);
  // The sector that the next read starts at.
  uint64_t position() const { return position_; }
  // Decoding threads started.
  unsigned threads() const { return static_cast<unsigned>(workers_.size()); }

 private:
  enum class State { planned, decoding, ready, failed };
  // Sectors [first, first + count) of the run, all from one chunk (or none: a sector no chunk
  // holds, which fails).
  struct Piece {
    uint64_t first = 0;
    uint64_t count = 0;
    bool found = false;
    bool zeros = false;
    size_t table = 0;
    size_t chunk = 0;
    uint64_t skip = 0;     // sectors of the chunk before `first`
    uint64_t decoded = 0;  // bytes of the decoded chunk
    uint64_t stored = 0;   // bytes of its stored data held while it is decoded
    State state = State::planned;
    MappedBytes bytes;  // the decoded chunk
  };

  void work();
  // Plans the piece after the last one planned; false at the end of the run or after a failure.
  bool planNext();
  // The next piece that a thread may decode now, or null; planned pieces without data are
  // settled on the way. Called with the lock held.
  Piece* takeNext();
  // Frees what the front piece holds and drops it.
  void dropFront();
  // A spare buffer of exactly `size` bytes, or none; spare buffers that would take the memory
  // past the budget beside those in flight are moved to `unused`, to be freed without the lock.
  MappedBytes spareBuffer(uint64_t size, std::vector<MappedBytes>& unused);

  DiskImageUDIF& image_;
  const uint64_t end_;
  const uint64_t budget_;
  uint64_t position_;

  std::mutex mutex_;
  std::condition_variable changed_;  // a piece settled, memory was freed, or stop was asked
  std::deque<Piece> pieces_;         // from the reader's piece on
  size_t undecided_ = 0;             // pieces_ before this index are taken or settled
  uint64_t planned_;                 // the first sector not yet planned
  uint64_t inFlight_ = 0;            // bytes held by pieces taken and not yet dropped
  bool failed_ = false;              // a piece failed: nothing after it is planned
  uint64_t failedAt_ = UINT64_MAX;   // first sector of the first failed piece; none after it is decoded
  bool stop_ = false;
  uint64_t consumed_ = 0;            // sectors of the front piece already read
  // Buffers of pieces read, kept for the next pieces of the same size (chunks mostly are): no
  // page of them has to be mapped and cleared again. Counted in the budget with those in flight.
  std::vector<MappedBytes> spare_;
  uint64_t spareBytes_ = 0;

  std::vector<std::thread> workers_;
};

}  // namespace KV
