/*
 * Copies the bytes by explicit length, so embedded zero bytes stay part of the identifier.
 */
#include "platform/cf/volume_identifier.h"

namespace platform::cf {

VolumeIdentifier* VolumeIdentifier::create(const void* bytes, size_t length) {
  return new VolumeIdentifier(std::string(static_cast<const char*>(bytes), length));
}

}  // namespace platform::cf
