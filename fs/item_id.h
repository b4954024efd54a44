// The identity of a file-system object on its volume: device and inode number of the object
// itself (a symbolic link is not followed). The key of the property cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace KV::FS {

struct ItemID {
  int32_t device = 0;
  uint64_t inode = 0;

  // An identity with a 0 in either field names nothing (the object could not be examined).
  bool valid() const { return device != 0 && inode != 0; }
  friend bool operator==(const ItemID&, const ItemID&) = default;
};

}  // namespace KV::FS

template <>
struct std::hash<KV::FS::ItemID> {
  size_t operator()(const KV::FS::ItemID& id) const noexcept { return static_cast<size_t>(id.inode); }
};
