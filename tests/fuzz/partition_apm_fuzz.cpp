// Any bytes as a disk holding an Apple partition map.
#include "tests/fuzz/partition_map_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzzPartitionMap<APMPartitionMap>(data, size);
}
