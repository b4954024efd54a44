// The file-security value of the platform's value layer: the owner, group and permission bits
// of an item, carried opaquely by the item layer.
#pragma once

#include <cstdint>

#include "platform/cf/object.h"

namespace platform::cf {

class FileSecurity final : public Object {
 public:
  // A new value; the caller owns one reference. Only the permission bits (mode & 0xFFF) are kept.
  static FileSecurity* create(uint32_t owner, uint32_t group, uint16_t mode);

  Kind kind() const override { return Kind::file_security; }
  uint32_t owner() const { return owner_; }
  uint32_t group() const { return group_; }
  uint16_t mode() const { return mode_; }

 private:
  FileSecurity(uint32_t owner, uint32_t group, uint16_t mode) : owner_(owner), group_(group), mode_(mode) {}
  ~FileSecurity() override = default;

  uint32_t owner_;
  uint32_t group_;
  uint16_t mode_;
};

}  // namespace platform::cf
