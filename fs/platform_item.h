// The concrete item of this system. It reaches the file system with POSIX calls for every
// property (there is no resource-value layer underneath to ask first) and compares items by
// device and inode.
#pragma once

#include "fs/item.h"

namespace KV::FS::detail {

class PlatformItem final : public POSIX {
 public:
  PlatformItem(path_type path, bool canonical) : POSIX(std::move(path), canonical) {}

  // Same device and inode; when this item cannot be examined, the same path text.
  int compare(const Item* other) const override;
  // lstat of the path succeeds.
  bool exists() const override;
};

}  // namespace KV::FS::detail
