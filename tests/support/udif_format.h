// The on-disk constants of UDIF images (the "koly" trailer, "mish" block tables and their chunk
// records), written down from the published descriptions of the format. Fields are big-endian
// (tests/support/big_endian.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tests/support/big_endian.h"

namespace qmtest::udif {

inline constexpr uint64_t kSectorSize = 512;
// Images made by the platform's tool store at most this many sectors per chunk.
inline constexpr uint64_t kDefaultChunkSectors = 2048;

// Chunk types of a block table.
inline constexpr uint32_t kZero = 0x00000000;
inline constexpr uint32_t kRaw = 0x00000001;
inline constexpr uint32_t kIgnored = 0x00000002;  // free space: read as zeros, left out of checksums
inline constexpr uint32_t kAdc = 0x80000004;
inline constexpr uint32_t kZlib = 0x80000005;
inline constexpr uint32_t kBzip2 = 0x80000006;
inline constexpr uint32_t kLzfse = 0x80000007;
inline constexpr uint32_t kLzma = 0x80000008;
inline constexpr uint32_t kComment = 0x7FFFFFFE;
inline constexpr uint32_t kEnd = 0xFFFFFFFF;

// True for the types whose stored bytes form a compressed stream.
constexpr bool is_compressed(uint32_t type) { return (type & 0x80000000u) && type != kEnd; }
// True for the types that store nothing and read as zeros.
constexpr bool is_zero_fill(uint32_t type) { return type == kZero || type == kIgnored; }

// The checksum kind used in trailers and tables: CRC-32 (the zlib polynomial), 32 bits.
inline constexpr uint32_t kChecksumCrc32 = 2;

// Byte offsets inside the 512-byte trailer.
namespace koly {
inline constexpr size_t kSize = 512;
inline constexpr size_t kSignature = 0;            // "koly"
inline constexpr size_t kVersion = 4;              // 4
inline constexpr size_t kHeaderSize = 8;           // 512
inline constexpr size_t kFlags = 12;
inline constexpr size_t kRunningDataForkOffset = 16;
inline constexpr size_t kDataForkOffset = 24;
inline constexpr size_t kDataForkLength = 32;
inline constexpr size_t kResourceForkOffset = 40;
inline constexpr size_t kResourceForkLength = 48;
inline constexpr size_t kSegmentNumber = 56;
inline constexpr size_t kSegmentCount = 60;
inline constexpr size_t kSegmentId = 64;           // 16 bytes
inline constexpr size_t kDataChecksumType = 80;
inline constexpr size_t kDataChecksumBits = 84;
inline constexpr size_t kDataChecksum = 88;        // 128 bytes, the first 4 used by CRC-32
inline constexpr size_t kXmlOffset = 216;
inline constexpr size_t kXmlLength = 224;
inline constexpr size_t kMasterChecksumType = 352;
inline constexpr size_t kMasterChecksumBits = 356;
inline constexpr size_t kMasterChecksum = 360;     // 128 bytes
inline constexpr size_t kImageVariant = 488;
inline constexpr size_t kSectorCount = 492;
}  // namespace koly

// Byte offsets inside a block table and its 40-byte chunk records.
namespace mish {
inline constexpr size_t kSignature = 0;            // "mish"
inline constexpr size_t kVersion = 4;              // 1
inline constexpr size_t kFirstSector = 8;
inline constexpr size_t kSectorCount = 16;
inline constexpr size_t kDataOffset = 24;
inline constexpr size_t kBuffersNeeded = 32;
inline constexpr size_t kDescriptor = 36;
inline constexpr size_t kChecksumType = 64;
inline constexpr size_t kChecksumBits = 68;
inline constexpr size_t kChecksum = 72;            // 128 bytes
inline constexpr size_t kChunkCount = 200;
inline constexpr size_t kHeaderSize = 204;         // the chunk records follow
inline constexpr size_t kChunkSize = 40;
// Inside a chunk record.
inline constexpr size_t kChunkType = 0;
inline constexpr size_t kChunkComment = 4;
inline constexpr size_t kChunkFirstSector = 8;
inline constexpr size_t kChunkSectorCount = 16;
inline constexpr size_t kChunkOffset = 24;
inline constexpr size_t kChunkLength = 32;
}  // namespace mish

}  // namespace qmtest::udif
