/*
 * Passes filled buffers from a caller to one writer thread. A buffer moves from free_ to filling_
 * in next(), to queued_ in queue(), and back to free_ once work() has written it, so a caller that
 * runs ahead blocks in next(). One mutex and one condition variable serve both sides, and the
 * first write error ends the thread.
 */
#include "storage/write_behind.h"

#include <algorithm>
#include <utility>

namespace KV {

WriteBehind::WriteBehind(Write write, uint64_t pieceBytes, unsigned depth) : write_(std::move(write)) {
  for (unsigned i = 0; i < std::max(depth, 2u); ++i) free_.emplace_back(pieceBytes);
  writer_ = std::thread(&WriteBehind::work, this);
}

WriteBehind::~WriteBehind() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  writer_.join();
}

uint8_t* WriteBehind::next() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return error_ != 0 || !free_.empty(); });
  if (error_ != 0) return nullptr;
  filling_ = std::move(free_.back());
  free_.pop_back();
  return filling_.data();
}

void WriteBehind::queue(uint64_t bytes, uint64_t offset) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_.push_back(Piece{std::move(filling_), bytes, offset});
  }
  changed_.notify_all();
}

int WriteBehind::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return error_ != 0 || queued_.empty(); });
  return error_;
}

void WriteBehind::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || !queued_.empty(); });
    if (stop_ || error_ != 0) return;
    // The front piece stays queued while it is written: only the caller adds, at the back.
    const Piece& piece = queued_.front();
    // Appending to a deque leaves references to its elements valid, so the piece can be read
    // without the lock while queue() adds more.
    lock.unlock();
    const int failure = write_(piece.buffer.data(), piece.bytes, piece.offset);
    lock.lock();
    if (failure != 0) {
      error_ = failure;
    } else {
      free_.push_back(std::move(queued_.front().buffer));
      queued_.pop_front();
    }
    changed_.notify_all();
    if (failure != 0) return;
  }
}

}  // namespace KV
