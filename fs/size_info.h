// The value of item_size, volume_size and volume_size_free: a byte count with the allocation
// blocks behind it.
#pragma once

#include <cstdint>

namespace KV::FS {

struct size_info {
  int64_t bytes = 0;
  int64_t blocks = 0;      // allocation blocks
  int32_t block_size = 0;  // bytes per block

  friend bool operator==(const size_info&, const size_info&) = default;
};

}  // namespace KV::FS
