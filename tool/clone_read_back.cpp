#include "tool/clone_read_back.h"

#include <algorithm>
#include <cerrno>

#include "platform/uncached_reads.h"
#include "platform/unique_descriptor.h"
#include "storage/device_read_ahead.h"
#include "storage/udif_checksum.h"
#include "tool/cancel_flag.h"
#include "tool/destination_failures.h"

namespace {

// Reads of several written pieces at once: fewer, larger requests to the device.
constexpr uint64_t kPiecesPerRead = 4;

// The first byte of the written piece at `offset` (of `bytes`) that `kept` does not hold as the
// source gives it; the piece's start when the source cannot give it again.
uint64_t first_difference(KV::ByteStream& source, uint64_t offset, const uint8_t* kept, uint64_t bytes) {
  std::vector<uint8_t> written(bytes);
  if (!source.seek(offset) || source.read(written.data(), bytes) != static_cast<int64_t>(bytes)) return offset;
  const auto differs = std::mismatch(written.begin(), written.end(), kept);
  return differs.first == written.end() ? offset : offset + static_cast<uint64_t>(differs.first - written.begin());
}

}  // namespace

void WrittenPieces::add(const uint8_t* data, uint64_t bytes) {
  crcs_.push_back(KV::udifCRC32(data, bytes));
  bytes_ += bytes;
}

bool read_back_copy(const std::string& device, uint32_t blockBytes, const WrittenPieces& written,
                    KV::ByteStream& source, CloneProgress& progress, LogScope& scope, KV::ErrorSlot error,
                    std::optional<uint64_t>& difference) {
  const platform::UniqueDescriptor fd(platform::open_uncached_reader(device));
  if (fd.get() < 0) return fail_destination_write(scope, error, errno);
  const uint64_t piece = written.pieceBytes();
  KV::DeviceReadAhead reader(fd.get(), written.bytes(), kPiecesPerRead * piece, blockBytes);
  for (;;) {
    // Every read, with or without a caller that watches the progress.
    if (cancel_pending()) return fail_canceled(scope, error);
    const KV::DeviceReadAhead::Piece read = reader.next();
    if (read.error != 0) return fail_destination_write(scope, error, read.error);
    if (read.bytes == 0) return true;
    for (uint64_t at = 0; at < read.bytes; at += piece) {
      const uint64_t offset = read.offset + at;
      const uint64_t bytes = std::min(piece, read.bytes - at);
      if (KV::udifCRC32(read.data + at, bytes) != written.crc(offset / piece)) {
        difference = first_difference(source, offset, read.data + at, bytes);
        return true;
      }
    }
    if (!progress.readBack(read.offset + read.bytes)) return fail_canceled(scope, error);
  }
}
