/*
 * Reads an Apple partition map while the object is constructed. The descriptor in block 0 gives
 * the block size, the entry in block 1 gives the number of entries, and the rest are then read in
 * order. Any failure returns early and leaves `valid` false.
 */
#include "storage/partition_map_apm.h"

#include <strings.h>

#include <cstring>
#include <new>
#include <utility>

#include "foundation/big_endian.h"

namespace {

namespace be = KV::big_endian;

constexpr uint64_t kBlockRead = 512;

// The 32-byte text field at p without its trailing zero bytes.
std::string textField(const uint8_t* p) {
  size_t n = 32;
  while (n > 0 && p[n - 1] == 0) --n;
  // Only zeros at the end are cut, and the length is explicit because a full 32-byte field has no
  // terminator.
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Reads the map entry at byte offset `at`; false when it cannot be read or is not an entry.
bool readEntry(KV::ByteStream& stream, uint64_t at, APMPartition& entry) {
  uint8_t block[kBlockRead];
  if (!KV::readFully(stream, at, block, sizeof block) || std::memcmp(block, "PM", 2) != 0) return false;
  entry.mapEntries = be::get32(block + 4);
  if (entry.mapEntries < 2) return false;
  entry.startBlock = be::get32(block + 8);
  entry.blockCount = be::get32(block + 12);
  entry.name = textField(block + 16);
  entry.type = textField(block + 48);
  return true;
}

}  // namespace

APMPartitionMap::APMPartitionMap(std::shared_ptr<KV::ByteStream> stream_) : stream(std::move(stream_)) {
  try {
    read();
  } catch (const std::bad_alloc&) {
    valid = false;
  }
}

void APMPartitionMap::read() {
  uint8_t descriptor[kBlockRead];
  if (!stream || !KV::readFully(*stream, 0, descriptor, sizeof descriptor) || std::memcmp(descriptor, "ER", 2) != 0) {
    return;
  }
  blockSize = be::get16(descriptor + 2);
  blockCount = be::get32(descriptor + 4);
  if (blockSize < 512 || blockSize % 512 != 0 || blockCount <= blockSize) return;

  APMPartition first;
  if (!readEntry(*stream, blockSize, first)) return;
  partitions.push_back(first);
  // Entry i lies in block i: with 2048-byte blocks, entry 2 is at byte 4096. The 64-bit index
  // keeps the product from wrapping and lets the loop end even at the largest 32-bit count.
  for (uint64_t i = 2; i <= first.mapEntries; ++i) {
    APMPartition entry;
    if (!readEntry(*stream, i * blockSize, entry) || entry.mapEntries != first.mapEntries) return;
    partitions.push_back(std::move(entry));
  }
  for (const APMPartition& p : partitions) {
    // The one place `valid` becomes true, reached after all the entries have been read.
    if (strncasecmp(p.type.c_str(), "apple_partition_map", 19) == 0) valid = true;
  }
}
