// The concrete item of this system. Where the platform has a stand-in for a property's resource
// value (the package rule, mount triggers), the item asks it; every other property goes to the
// POSIX implementation of its property object, which is what the platform does for the
// properties it has no resource value for. Items are compared by device and inode.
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
  // is_package and is_mount_trigger from the platform's resource values (an access error when
  // the item cannot be examined); every other id through the POSIX getter.
  boost::any get_property(property_id id, ErrorSlot slot) const override;
};

}  // namespace KV::FS::detail
