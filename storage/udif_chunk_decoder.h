// Decoding of one UDIF chunk's stored bytes (raw, zlib or bzip2) into the sectors it holds.
// Raw bytes are read straight into the output. Compressed bytes are read whole into memory first
// and then decoded in one call, zlib through libdeflate (which checks the stream's checksum as
// zlib does, at twice its speed), bzip2 through libbz2; the two steps are apart so that several
// chunks can be decoded at once while one thread at a time reads the image file.
#pragma once

#include <cstdint>

#include "storage/byte_stream.h"
#include "storage/mapped_bytes.h"
#include "storage/udif_block_table.h"

namespace KV {

// The stored bytes of one compressed chunk, as readUDIFChunk leaves them for decodeUDIFChunkData.
// Its memory serves the next chunk too, so that the pages are not mapped and cleared again for
// every chunk; it keeps no more than kKeptBytes between chunks.
class UDIFStoredBytes {
 public:
  static constexpr uint64_t kKeptBytes = 2 << 20;

  // Room for `size` bytes, which become the content; what was there may be reused.
  uint8_t* prepare(uint64_t size);
  const uint8_t* data() const { return bytes_.data(); }
  uint64_t size() const { return size_; }
  // Gives back the memory when it is more than kKeptBytes.
  void trim();

 private:
  MappedBytes bytes_;
  uint64_t size_ = 0;
};

// Bytes of memory that reading `chunk` holds besides its decoded sectors: its stored bytes, as
// far as decoding can use them (0 for raw chunks, which are read into the output).
uint64_t udifStoredBytesHeld(const UDIFChunk& chunk);

// Reads what decoding `chunk` needs from `image` (a table whose data starts at `dataOffset`):
// a raw chunk's bytes go straight into out[0, outSize), a compressed chunk's into `stored`.
// False (logged at level 7) when they are not all in the file.
bool readUDIFChunk(ByteStream& image, uint64_t dataOffset, const UDIFChunk& chunk, uint8_t* out, uint64_t outSize,
                   UDIFStoredBytes& stored);

// Decodes what readUDIFChunk left in `stored` into out[0, outSize); nothing to do for a raw
// chunk. Safe to call from several threads at once. True only when the stored bytes decode to
// exactly outSize bytes: a compressed stream that ends early or says more is a failure, logged at
// level 7.
bool decodeUDIFChunkData(const UDIFChunk& chunk, const UDIFStoredBytes& stored, uint8_t* out, uint64_t outSize);

// Both steps: decodes `chunk` into out[0, outSize), outSize being the chunk's sectors x 512 (at
// most kUDIFMaxChunkBytes).
bool decodeUDIFChunk(ByteStream& image, uint64_t dataOffset, const UDIFChunk& chunk, uint8_t* out, uint64_t outSize);

}  // namespace KV
