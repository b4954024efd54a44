// The Apple partition map: a driver descriptor in block 0 ("ER", block size, block count) and
// one map entry per block from block 1 ("PM"), the map itself being one of the entries
// (type "Apple_partition_map"). All fields big-endian.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/byte_stream.h"

struct APMPartition {
  uint32_t mapEntries = 0;  // the entry's count of map entries
  uint32_t startBlock = 0;
  uint32_t blockCount = 0;
  std::string name;         // trailing zero bytes removed
  std::string type;         // trailing zero bytes removed
};

struct APMPartitionMap {
  // Reads the map at once; never throws. `valid` is true when the descriptor and every map entry
  // were read and one entry has the type "Apple_partition_map" (in any letter case). After a
  // failure part-way, the entries read before it stay in `partitions`.
  explicit APMPartitionMap(std::shared_ptr<KV::ByteStream> stream);

  std::shared_ptr<KV::ByteStream> stream;
  uint16_t blockSize = 0;   // from the descriptor
  uint32_t blockCount = 0;  // from the descriptor
  bool valid = false;
  std::vector<APMPartition> partitions;

 private:
  void read();
};
