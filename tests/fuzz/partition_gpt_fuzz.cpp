// Any bytes as a disk holding a GUID partition table (and its protective MBR).
#include "tests/fuzz/partition_map_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzzPartitionMap<GPTPartitionMap>(data, size);
}
