// The HFS+ on-disk layout that the volume editor touches (big-endian fields, offsets within
// the 512-byte volume header, catalog node and record layout), and bounded big-endian access.
// Internal to the editor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/big_endian.h"

namespace hfs_format {

// Volume header, at byte 1024 of the volume; a copy 1024 bytes before the device's end.
inline constexpr uint64_t kHeaderOffset = 1024;
inline constexpr size_t kHeaderSize = 512;
inline constexpr uint16_t kSignaturePlus = 0x482B;      // "H+"
inline constexpr uint16_t kSignatureX = 0x4858;         // "HX"
inline constexpr uint16_t kSignatureWrapper = 0x4244;   // "BD": an HFS volume, maybe a wrapper

inline constexpr size_t kSignature = 0;
inline constexpr size_t kAttributes = 4;
inline constexpr size_t kLastMountedVersion = 8;
inline constexpr size_t kFileCount = 32;
inline constexpr size_t kFolderCount = 36;
inline constexpr size_t kBlockSize = 40;
inline constexpr size_t kTotalBlocks = 44;
inline constexpr size_t kFreeBlocks = 48;
inline constexpr size_t kNextAllocation = 52;
inline constexpr size_t kWriteCount = 68;
inline constexpr size_t kFinderInfo = 80;                // eight 32-bit words
inline constexpr size_t kOpenFolderWord = kFinderInfo + 2 * 4;
inline constexpr size_t kVolumeIdHigh = kFinderInfo + 6 * 4;
inline constexpr size_t kVolumeIdLow = kFinderInfo + 7 * 4;
inline constexpr size_t kAllocationFork = 112;
inline constexpr size_t kCatalogFork = 272;

inline constexpr uint32_t kHardwareLockAttribute = 0x0080;
inline constexpr uint32_t kJournaledAttribute = 0x2000;
inline constexpr uint32_t kSoftwareLockAttribute = 0x8000;

// Finder information words that name the folder holding a system: the classic and the later one.
inline constexpr size_t kBlessedFolder = kFinderInfo;
inline constexpr size_t kBlessedSystemFolder = kFinderInfo + 5 * 4;

// Allocation blocks at the volume's end that hold the alternate header, 1024 bytes before it.
inline constexpr uint32_t alternate_header_blocks(uint32_t blockSize) { return blockSize <= 512 ? 2 : 1; }

// Fork data (80 bytes): logical size, clump size, total blocks, eight {start, count} extents.
inline constexpr size_t kForkLogicalSize = 0;
inline constexpr size_t kForkClumpSize = 8;
inline constexpr size_t kForkTotalBlocks = 12;
inline constexpr size_t kForkExtents = 16;
inline constexpr size_t kForkDataSize = 80;
inline constexpr int kForkExtentCount = 8;

// HFS master directory block of a wrapper, at byte 1024.
inline constexpr size_t kWrapperRecordSize = 162;
inline constexpr size_t kWrapperBlockSize = 20;
inline constexpr size_t kWrapperFirstBlock = 28;
inline constexpr size_t kWrapperEmbeddedSignature = 124;
inline constexpr size_t kWrapperEmbeddedStart = 126;

// B-tree nodes.
inline constexpr size_t kNodeDescriptorSize = 14;
inline constexpr size_t kNodeKind = 8;
inline constexpr size_t kNodeRecordCount = 10;
inline constexpr int8_t kIndexNode = 0;
inline constexpr int8_t kLeafNode = -1;
inline constexpr size_t kHeaderRootNode = 16;  // in node 0, within its header record
inline constexpr size_t kHeaderNodeSize = 32;
// How an HFSX catalog orders names: 0xCF by folded case, 0xBC (or anything else) by the bare
// UTF-16 units.
inline constexpr size_t kHeaderKeyCompareType = 51;
inline constexpr uint8_t kCaseFoldingCompare = 0xCF;

// Catalog keys and thread records.
inline constexpr size_t kKeyParentId = 2;
inline constexpr size_t kKeyName = 6;
inline constexpr size_t kKeyMinLength = 6;  // parent ID and name length, no characters
inline constexpr uint16_t kFolderThread = 3;
inline constexpr uint16_t kFileThread = 4;
inline constexpr size_t kThreadParentId = 4;
inline constexpr size_t kThreadName = 8;
inline constexpr uint32_t kRootParentId = 1;

// Folder and file records: the item's ID, and its 32 bytes of file-manager information (the
// user information, then the extended information) at the same places in both.
inline constexpr uint16_t kFolderRecord = 1;
inline constexpr uint16_t kFileRecord = 2;
inline constexpr size_t kRecordId = 8;
inline constexpr size_t kRecordFinderInfo = 48;
inline constexpr size_t kFinderInfoSize = 32;
inline constexpr size_t kMaxNameUnits = 255;

using KV::big_endian::get16;
using KV::big_endian::get32;
using KV::big_endian::get64;
using KV::big_endian::put16;
using KV::big_endian::put32;
using KV::big_endian::put64;

}  // namespace hfs_format
