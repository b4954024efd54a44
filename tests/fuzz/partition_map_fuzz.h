// The body of the partition-map fuzz targets: any bytes as a disk holding a map of the reader's
// kind. The reader never throws, never reads outside its buffers and always ends, whatever the
// map's counts, sizes and links say.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "storage/partition_maps.h"
#include "tests/support/memory_byte_stream.h"

template <typename PartitionMap>
int fuzzPartitionMap(const uint8_t* data, size_t size) {
  auto disk = std::make_shared<qmtest::MemoryByteStream>(std::string(reinterpret_cast<const char*>(data), size));
  disk->open(KV::ByteStream::kRead);
  PartitionMap map(disk);
  (void)map.valid;
  return 0;
}
