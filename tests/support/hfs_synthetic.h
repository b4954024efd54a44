// Small synthetic HFS+ volumes built byte by byte from TN1150, for tests that need exact
// control over the layout (block and node sizes, allocation-file extents, catalog levels) and
// for damaging one structure at a time. They carry only what the volume editor and the checks of
// its tests read: the volume header, the allocation bitmap and a catalog whose records have keys
// and thread data; folder and file records are zero-filled beyond their type.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Tests read and damage the volumes' fields with these.
#include "tests/support/big_endian.h"

namespace qmtest {

struct SyntheticHfsOptions {
  uint32_t blockSize = 4096;
  uint32_t totalBlocks = 2048;
  bool journaled = false;
  uint32_t allocationFileBlocks = 0;  // 0: just enough for the bitmap
  int allocationExtents = 1;          // 1 to 8 pieces, one free block between them
  uint32_t nodeSize = 4096;
  std::u16string volumeName = u"Synthetic";
  int leafCount = 1;                  // more than one: an index root over the leaves
};

struct SyntheticHfs {
  uint64_t size = 0;                 // totalBlocks x blockSize bytes
  // The bytes that are not zero, by offset (regions do not overlap).
  std::vector<std::pair<uint64_t, std::string>> regions;
  uint32_t blockSize = 0;
  uint32_t nodeSize = 0;
  uint64_t catalogOffset = 0;        // byte of catalog node 0 (the catalog is contiguous)
  uint32_t rootNode = 0;
  std::vector<uint32_t> leafNodes;
  uint32_t folderLeaf = 0;           // the leaf with the root folder and thread records

  uint64_t node_offset(uint32_t node) const { return catalogOffset + uint64_t{node} * nodeSize; }
  // The whole volume in memory (for small volumes).
  std::string image() const;
  // Writes the volume as a sparse file of `fileSize` bytes (at least the volume's size).
  void write(const std::string& path, uint64_t fileSize = 0) const;
  void put(uint64_t offset, const std::string& bytes) { regions.emplace_back(offset, bytes); }
};

SyntheticHfs make_synthetic_hfs(const SyntheticHfsOptions& options);

// A record of a catalog node in an image: its offset within the node, from the offset table.
uint16_t record_offset(const std::string& image, uint64_t nodeOffset, uint32_t nodeSize, int record);

// The name (UTF-16 units) stored in the key of the record at `recordOffset` (image bytes).
std::u16string key_name(const std::string& image, uint64_t recordOffset);
// The name stored in a thread record's data, for the record at `recordOffset`.
std::u16string thread_name(const std::string& image, uint64_t recordOffset);

}  // namespace qmtest
