// The MBR partition table with its chain of extended boot records: four 16-byte entries at byte
// 446 of a boot sector ending in 0x55 0xAA; an entry of type 5 leads to an EBR, whose own type-5
// entry leads to the next. All fields little-endian.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "storage/byte_stream.h"

struct MBRPartition {
  uint8_t type = 0;
  uint32_t startSector = 0;  // absolute, also for logical partitions
  uint32_t sectorCount = 0;
};

struct MBRPartitionMap {
  // Reads the MBR and every EBR chain at once; never throws. `valid` is true when the MBR lists at
  // least one partition and every chain ended properly; a chain that leads back to an EBR
  // already read, or to a sector beyond 32-bit or byte arithmetic, makes the map invalid and
  // ends there. Extended entries themselves are not listed; logical ones are.
  explicit MBRPartitionMap(std::shared_ptr<KV::ByteStream> stream);

  std::shared_ptr<KV::ByteStream> stream;
  bool valid = false;
  std::vector<MBRPartition> partitions;

 private:
  void read();
  // Follows the chain of the extended partition that starts at `base`; false when it loops or
  // overflows.
  bool readChain(uint64_t base);
};
