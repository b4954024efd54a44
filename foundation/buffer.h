// KV::Buffer: a shared byte buffer, the storage plus the count of bytes in use. It carries the
// data values of property lists; their users may rewrite the bytes in place.
#pragma once

#include <cstdint>
#include <vector>

namespace KV {

struct Buffer {
  std::vector<uint8_t> storage;
  uint64_t size = 0;  // bytes of `storage` in use
};

}  // namespace KV
