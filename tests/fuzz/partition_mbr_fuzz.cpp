// Any bytes as a disk holding an MBR with EBR chains.
#include "tests/fuzz/partition_map_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzzPartitionMap<MBRPartitionMap>(data, size);
}
