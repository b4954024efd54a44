/*
 * Creates ownership and mode values, dropping the file-type bits: mode 0100644 is kept as 0644.
 */
#include "platform/cf/file_security.h"

namespace platform::cf {

FileSecurity* FileSecurity::create(uint32_t owner, uint32_t group, uint16_t mode) {
  return new FileSecurity(owner, group, static_cast<uint16_t>(mode & 0xFFF));
}

}  // namespace platform::cf
