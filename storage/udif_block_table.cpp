/*
 * Turns the big-endian bytes of one block table into a UDIFBlockTable. The fixed header is read
 * first, and its chunk count must account for the exact length before any record is touched.
 * Records are then decoded in stored order, and the first unacceptable one ends the parse.
 */
#include "storage/udif_block_table.h"

#include <algorithm>
#include <cstring>

#include "foundation/big_endian.h"
#include "foundation/log.h"

namespace KV {
namespace {

namespace be = KV::big_endian;

// Table header and chunk record layout.
constexpr uint64_t kHeaderSize = 204;
constexpr uint64_t kFirstSector = 8;
constexpr uint64_t kSectorCount = 16;
constexpr uint64_t kDataOffset = 24;
constexpr uint64_t kChecksum = 64;
constexpr uint64_t kChunkCount = 200;
constexpr uint64_t kChunkSize = 40;
constexpr uint64_t kChunkType = 0;
constexpr uint64_t kChunkFirstSector = 8;
constexpr uint64_t kChunkSectorCount = 16;
constexpr uint64_t kChunkCompressedOffset = 24;
constexpr uint64_t kChunkCompressedLength = 32;

// Logs why a chunk type is refused; false for the types this reader accepts.
bool refuseType(uint32_t type) {
  switch (type) {
    case kUDIFZeroFill:
    case kUDIFRaw:
    case kUDIFFree:
    case kUDIFZlib:
    case kUDIFBzip2:
    case kUDIFComment:
    case kUDIFEnd:
      return false;
    case kUDIFADC:
      KV::log::write(2, "UDIF: ADC compression images not supported");
      return true;
    case kUDIFLZFSE:
      KV::log::write(2, "UDIF: LZFSE compression images not supported");
      return true;
    default:
      KV::log::write(2, "UDIF: Unknown type 0x%08X", type);
      return true;
  }
}

}  // namespace

// On false, `table` may already hold new header fields and the chunks before the refused one, so
// callers must use it only after true.
bool readUDIFBlockTable(const Buffer& data, UDIFBlockTable& table) {
  // The smaller of the two sizes bounds every read below.
  const uint64_t size = std::min<uint64_t>(data.size, data.storage.size());
  const uint8_t* bytes = data.storage.data();
  if (size < kHeaderSize || std::memcmp(bytes, "mish", 4) != 0) return false;
  table.firstSector = be::get64(bytes + kFirstSector);
  table.sectorCount = be::get64(bytes + kSectorCount);
  table.dataOffset = be::get64(bytes + kDataOffset);
  table.checksum = readUDIFChecksum(bytes + kChecksum);
  const uint32_t count = be::get32(bytes + kChunkCount);
  // Two chunks need exactly 204 + 2 * 40 = 284 bytes. The 64-bit product can't overflow for a
  // 32-bit count, and passing this test bounds both the reserve and the record reads.
  if (size != kHeaderSize + kChunkSize * count) return false;

  table.chunks.clear();
  table.chunks.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* record = bytes + kHeaderSize + kChunkSize * i;
    UDIFChunk chunk;
    chunk.type = be::get32(record + kChunkType);
    if (refuseType(chunk.type)) return false;
    chunk.firstSector = be::get64(record + kChunkFirstSector);
    chunk.sectorCount = be::get64(record + kChunkSectorCount);
    chunk.compressedOffset = be::get64(record + kChunkCompressedOffset);
    chunk.compressedLength = be::get64(record + kChunkCompressedLength);
    // Comparing sectors with 64 MiB / 512 = 131072 avoids multiplying an unchecked count, which
    // could wrap. Zero-filled and free chunks are exempt because hasData() is false for them.
    if (chunk.hasData() && chunk.sectorCount > kUDIFMaxChunkBytes / 512) {
      KV::log::write(2, "UDIF: Chunk of %llu sectors too large", static_cast<unsigned long long>(chunk.sectorCount));
      return false;
    }
    table.chunks.push_back(chunk);
  }
  return true;
}

}  // namespace KV
