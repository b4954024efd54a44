// The opaque volume identifier of the platform's value layer: bytes that only compare equal
// to the identifier of the same volume.
#pragma once

#include <cstddef>
#include <string>

#include "platform/cf/object.h"

namespace platform::cf {

class VolumeIdentifier final : public Object {
 public:
  // A new identifier over a copy of `length` bytes; the caller owns one reference.
  static VolumeIdentifier* create(const void* bytes, size_t length);

  Kind kind() const override { return Kind::volume_identifier; }
  const std::string& bytes() const { return bytes_; }

 private:
  explicit VolumeIdentifier(std::string bytes) : bytes_(std::move(bytes)) {}
  ~VolumeIdentifier() override = default;

  std::string bytes_;
};

}  // namespace platform::cf
