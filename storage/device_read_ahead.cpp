/*
 * Passes device data from a reader thread to one user through a fixed set of buffers. A buffer
 * goes from free_ to the reader, then to inUse_ while its piece waits in ready_ or is held by the
 * user, and back to free_ at the following next(). mutex_ guards the lists and flags, but is not
 * held during the device read. A piece's data is therefore valid only until the next call of
 * next().
 */
#include "storage/device_read_ahead.h"

#include <cerrno>

#include "foundation/file_io.h"

namespace KV {

DeviceReadAhead::DeviceReadAhead(int fd, uint64_t length, uint64_t pieceBytes, uint64_t alignment, unsigned depth)
    : fd_(fd), length_(length), pieceBytes_(pieceBytes), alignment_(alignment == 0 ? 1 : alignment),
      depth_(depth == 0 ? 1 : depth) {
  // The user holds one piece while the thread reads up to `depth` more.
  for (unsigned i = 0; i <= depth_; ++i) free_.emplace_back(pieceBytes_);
  // Started last, since the thread uses the buffers at once.
  reader_ = std::thread(&DeviceReadAhead::work, this);
}

DeviceReadAhead::~DeviceReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock so that the reader cannot miss it between testing its condition and going
    // to sleep.
    stop_ = true;
  }
  changed_.notify_all();
  reader_.join();
}

void DeviceReadAhead::work() {
  read();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  changed_.notify_all();
}

void DeviceReadAhead::read() {
  for (uint64_t offset = 0; offset < length_;) {
    MappedBytes buffer;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stop_ || (!free_.empty() && ready_.size() < depth_); });
      if (stop_) return;
      buffer = std::move(free_.back());
      free_.pop_back();
    }
    const uint64_t bytes = std::min(pieceBytes_, length_ - offset);
    // With alignment 512, a last piece of 1000 bytes asks for 1024; the check below still requires
    // only the 1000.
    const uint64_t asked = (bytes + alignment_ - 1) / alignment_ * alignment_;
    errno = 0;
    const ssize_t got = kv_pread(fd_, buffer.data(), asked, offset);
    Piece piece{buffer.data(), offset, bytes, 0};
    if (got < static_cast<ssize_t>(bytes)) piece.error = got < 0 ? errno : EIO;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The piece already points into this buffer, so moving a MappedBytes must keep its memory at
      // the same address.
      inUse_.push_back(std::move(buffer));
      ready_.push_back(piece);
    }
    changed_.notify_all();
    if (piece.error != 0) return;
    offset += bytes;
  }
}

DeviceReadAhead::Piece DeviceReadAhead::next() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (taken_) {
    // Buffers enter inUse_ in reading order, so the front one belongs to the piece taken last.
    free_.push_back(std::move(inUse_.front()));
    inUse_.erase(inUse_.begin());
    taken_ = false;
    changed_.notify_all();
  }
  // Pieces already read are still handed out after done_ is set; only then does the empty piece
  // follow.
  changed_.wait(lock, [this] { return !ready_.empty() || done_; });
  if (ready_.empty()) return Piece{};
  Piece piece = ready_.front();
  ready_.pop_front();
  taken_ = true;
  return piece;
}

}  // namespace KV
