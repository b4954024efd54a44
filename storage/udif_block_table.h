// The block tables ("mish") of a UDIF image: which disk sectors each chunk of stored bytes holds
// and how those bytes are encoded. Read from the "Data" values of the image's property list.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/buffer.h"
#include "storage/udif_checksum.h"

namespace KV {

// Chunk types.
enum UDIFChunkType : uint32_t {
  kUDIFZeroFill = 0x00000000,
  kUDIFRaw = 0x00000001,
  kUDIFFree = 0x00000002,  // free space, read as zeros
  kUDIFADC = 0x80000004,
  kUDIFZlib = 0x80000005,
  kUDIFBzip2 = 0x80000006,
  kUDIFLZFSE = 0x80000007,
  kUDIFComment = 0x7FFFFFFE,
  kUDIFEnd = 0xFFFFFFFF,
};

// Largest decoded chunk that is accepted. Real images cut their data into chunks of 1 MiB or
// less; a table may ask for anything up to 2^64 sectors, and the decoded chunk is held in memory.
inline constexpr uint64_t kUDIFMaxChunkBytes = 64ull << 20;

struct UDIFChunk {
  uint32_t type = 0;
  uint64_t firstSector = 0;       // relative to the table's first sector
  uint64_t sectorCount = 0;
  uint64_t compressedOffset = 0;  // of the stored bytes, added to the table's data offset
  uint64_t compressedLength = 0;  // stored bytes

  // True when disk sector `relative` (counted from the table's first sector) is in this chunk.
  bool holds(uint64_t relative) const {
    return relative >= firstSector && relative - firstSector < sectorCount;
  }
  // True for the types whose stored bytes are decoded into the chunk cache.
  bool hasData() const { return type == kUDIFRaw || type == kUDIFZlib || type == kUDIFBzip2; }
};

struct UDIFBlockTable {
  uint64_t firstSector = 0;
  uint64_t sectorCount = 0;
  uint64_t dataOffset = 0;  // start of the table's stored bytes in the image file
  UDIFChecksum checksum;    // of the decoded data of its chunks, free space left out
  std::vector<UDIFChunk> chunks;

  bool holds(uint64_t sector) const { return sector >= firstSector && sector - firstSector < sectorCount; }
};

// Reads one table from the bytes of a "Data" value. False when the bytes are not a table
// (too short, no "mish", a length that disagrees with the chunk count), when a chunk has a type
// this reader does not decode (ADC, LZFSE or unknown; its message is logged at level 2), or when
// a chunk with data decodes to more than kUDIFMaxChunkBytes.
bool readUDIFBlockTable(const Buffer& data, UDIFBlockTable& table);

}  // namespace KV
