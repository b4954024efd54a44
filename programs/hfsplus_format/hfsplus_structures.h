// Sizes, offsets and constants of the HFS+ on-disk structures that the formatter writes, and a
// small big-endian writer. Everything on an HFS+ volume is big-endian except the journal header,
// which is written in the byte order its `endian` field shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "foundation/big_endian.h"

namespace hfsplus {

constexpr uint16_t kSignaturePlus = 0x482B;  // "H+"
constexpr uint16_t kVersionPlus = 4;
constexpr uint16_t kSignatureX = 0x4858;     // "HX"
constexpr uint16_t kVersionX = 5;
constexpr uint64_t kHeaderOffset = 1024;     // both header copies: 1024 from start and from end
constexpr size_t kHeaderSize = 512;

// Volume attribute bits.
constexpr uint32_t kVolumeUnmounted = 1u << 8;
constexpr uint32_t kVolumeJournaled = 1u << 13;

// Reserved catalog node identifiers.
constexpr uint32_t kRootParentID = 1;
constexpr uint32_t kRootFolderID = 2;
constexpr uint32_t kExtentsFileID = 3;
constexpr uint32_t kCatalogFileID = 4;
constexpr uint32_t kAllocationFileID = 6;
constexpr uint32_t kAttributesFileID = 8;
constexpr uint32_t kFirstUserID = 16;

// Catalog record types and sizes.
constexpr uint16_t kFolderRecord = 1;
constexpr uint16_t kFileRecord = 2;
constexpr uint16_t kFolderThreadRecord = 3;
constexpr uint16_t kFileThreadRecord = 4;
constexpr size_t kFolderRecordSize = 88;
constexpr size_t kFileRecordSize = 248;
constexpr uint16_t kFileThreadExists = 0x0002;  // file record flag: every HFS+ file has a thread
constexpr uint16_t kHasDateAdded = 0x0080;      // the extended Finder info carries the date added
constexpr size_t kDateAddedOffset = 68;         // in a file or folder record: Unix seconds

// B-tree nodes.
constexpr size_t kNodeDescriptorSize = 14;
constexpr int8_t kIndexNode = 0;
constexpr int8_t kLeafNode = -1;
constexpr int8_t kHeaderNode = 1;
constexpr int8_t kMapNode = 2;
constexpr size_t kHeaderRecordSize = 106;
constexpr size_t kUserDataRecordSize = 128;
constexpr uint32_t kBTBigKeys = 0x2;
constexpr uint32_t kBTVariableIndexKeys = 0x4;
constexpr uint16_t kCatalogMaxKeyLength = 516;
constexpr uint16_t kExtentsMaxKeyLength = 10;
constexpr uint16_t kAttributesMaxKeyLength = 266;
constexpr uint8_t kBinaryCompare = 0xBC;  // catalog key compare type of a case-sensitive HFSX

// Fork data record: logical size, clump size, total blocks, eight {start, count} extents.
constexpr size_t kForkDataSize = 80;

// Journal.
constexpr uint32_t kJournalInFS = 0x1;  // journal info block flag: the journal is on this volume
constexpr uint32_t kJournalMagic = 0x4A4E4C78;
constexpr uint32_t kJournalEndian = 0x12345678;
constexpr size_t kJournalChecksumBytes = 44;  // the header up to its sequence number

// Seconds from the HFS epoch (1904-01-01 UTC) to the Unix epoch.
constexpr int64_t kHfsEpochOffset = 2082844800;

struct Extent {
  uint32_t start = 0;
  uint32_t count = 0;
};

// Fork data in host order.
struct Fork {
  uint64_t logical_size = 0;
  uint32_t clump_size = 0;
  uint32_t total_blocks = 0;
  Extent extents[8];
};

using KV::big_endian::put16;
using KV::big_endian::put32;
using KV::big_endian::put64;
inline void put_fourcc(uint8_t* p, std::string_view code) { std::memcpy(p, code.data(), 4); }

// Marks bits first .. first + count - 1 of a bitmap as used (bit 7 of byte 0 is bit 0), as the
// allocation file and the B-tree node maps store them.
void set_bits(uint8_t* map, uint64_t first, uint64_t count);

// Writes a fork data record (80 bytes) at `p`.
void put_fork(uint8_t* p, const Fork& fork);

// Seconds since the HFS epoch for a Unix time, clamped to the 32-bit field.
uint32_t hfs_time(int64_t unix_seconds);

}  // namespace hfsplus
