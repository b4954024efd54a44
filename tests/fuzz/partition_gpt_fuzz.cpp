// Any bytes as a disk holding a GUID partition table: the reader never throws, never reads outside its
// buffers and always ends, whatever the map's counts, sizes and links say.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "storage/partition_maps.h"
#include "tests/support/memory_byte_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto disk = std::make_shared<qmtest::MemoryByteStream>(std::string(reinterpret_cast<const char*>(data), size));
  disk->open(KV::ByteStream::kRead);
  GPTPartitionMap map(disk);
  (void)map.valid;
  return 0;
}
