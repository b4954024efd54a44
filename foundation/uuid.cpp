#include "foundation/uuid.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <stdexcept>

namespace KV {

uuid_bytes parse_uuid(const std::string& text) {
  uuid_t parsed;
  // The ranged parser checks the whole string, so a text with a NUL after 36 good characters is
  // refused rather than read up to the NUL.
  if (uuid_parse_range(text.data(), text.data() + text.size(), parsed) != 0)
    throw std::invalid_argument("Not a UUID string.");
  uuid_bytes bytes;
  std::copy(parsed, parsed + 16, bytes.begin());
  std::reverse(bytes.begin(), bytes.begin() + 4);
  std::reverse(bytes.begin() + 4, bytes.begin() + 6);
  std::reverse(bytes.begin() + 6, bytes.begin() + 8);
  return bytes;
}

}  // namespace KV
