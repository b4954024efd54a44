// The partition-map readers (Apple partition map, GUID partition table, MBR with its EBR chains)
// and the opening of one partition as a window stream onto its disk.
//
// Typical use, on the disk inside a disk image:
//   auto disk = std::make_shared<KV::ByteStreamDiskImage>(image);   disk->open(KV::ByteStream::kRead);
//   GPTPartitionMap gpt(disk);   // or APMPartitionMap, MBRPartitionMap; check `valid`
//   auto partition = KV::openPartition(disk, {firstLBA * gpt.blockSize, blocks * gpt.blockSize});
#pragma once

#include <cstdint>
#include <memory>

#include "storage/byte_stream.h"
#include "storage/partition_map_apm.h"
#include "storage/partition_map_gpt.h"
#include "storage/partition_map_mbr.h"

// Where a partition lies inside its disk stream, in bytes.
struct PartitionRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

namespace KV {

// A window stream over bytes [range.offset, range.offset + range.length) of `disk`, opened in
// the disk's mode (block size 512, no alignment of its own). A range outside the disk still
// gives a window; its reads fail.
std::shared_ptr<ByteStream> openPartition(std::shared_ptr<ByteStream> disk, PartitionRange range);

}  // namespace KV
