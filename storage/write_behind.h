// WriteBehind: writes a copy's pieces in order on a thread of its own, a few pieces behind the
// copy that fills them. A device written synchronously (direct writes) otherwise idles while the
// copy reads the next piece (waits for it to be decoded, copies and checks it); here it is
// handed the next piece as soon as it took the last.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "storage/mapped_bytes.h"

namespace KV {

class WriteBehind {
 public:
  // Writes `bytes` of `data` at `offset`: 0, or an errno, after which nothing more is written.
  using Write = std::function<int(const uint8_t* data, uint64_t bytes, uint64_t offset)>;

  // Pieces of at most `pieceBytes`, up to `depth` of them filled or being written at once (at
  // least 2: one written while the next is filled).
  WriteBehind(Write write, uint64_t pieceBytes, unsigned depth);
  // Waits for the write under way; the pieces queued after it are dropped.
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // A page-aligned buffer of `pieceBytes` for the next piece, once one is free; null after a
  // write failed (wait() tells its errno). The buffer is the caller's until queue().
  uint8_t* next();
  // Queues the buffer that next() gave, holding `bytes` for `offset`.
  void queue(uint64_t bytes, uint64_t offset);
  // Waits until every piece queued so far is written: 0, or the errno of the write that failed.
  // More pieces may follow.
  int wait();

 private:
  struct Piece {
    MappedBytes buffer;
    uint64_t bytes = 0;
    uint64_t offset = 0;
  };
  void work();

  const Write write_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<MappedBytes> free_;
  MappedBytes filling_;       // the caller's, between next() and queue()
  std::deque<Piece> queued_;  // in order; the front one is written while it stays here
  int error_ = 0;
  bool stop_ = false;
  std::thread writer_;
};

}  // namespace KV
