// The read-back of a copy: what the copy wrote to the start of the destination is read again
// from the device itself, past every cache, and compared with the CRC-32 of each piece as it was
// written. The reads run a few pieces ahead of the comparison (storage/device_read_ahead.h); the
// image is not decoded again, except for the one piece that differs, to name its first byte
// that differs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "storage/byte_stream.h"
#include "tool/clone_progress.h"
#include "tool/step_log.h"

// The CRC-32 of every piece of a copy as it is written, pieces of `pieceBytes` from the start.
class WrittenPieces {
 public:
  explicit WrittenPieces(uint64_t pieceBytes) : pieceBytes_(pieceBytes) {}
  // The next piece, of at most `pieceBytes`.
  void add(const uint8_t* data, uint64_t bytes);
  uint64_t pieceBytes() const { return pieceBytes_; }
  uint64_t bytes() const { return bytes_; }
  uint32_t crc(size_t piece) const { return crcs_[piece]; }

 private:
  uint64_t pieceBytes_;
  uint64_t bytes_ = 0;
  std::vector<uint32_t> crcs_;
};

// Reads back the first `written.bytes()` bytes of the block device `device` (of logical blocks
// of `blockBytes`), reporting to `progress`. True when the read-back ran to its end: every piece
// matched, or `difference` holds the first byte that the device does not give back as written
// (from the partition `source` that was copied, re-read at the piece that differs; the piece's
// first byte when the source cannot give it again). False with error 808 for a read that failed,
// or 1 when the run was canceled or the callback asked to stop.
bool read_back_copy(const std::string& device, uint32_t blockBytes, const WrittenPieces& written,
                    KV::ByteStream& source, CloneProgress& progress, LogScope& scope, KV::ErrorSlot error,
                    std::optional<uint64_t>& difference);
