/*
 * Feeds sizes and texts into one SHA-1, the medium's first and then its whole disk's, and prints
 * the digest as hexadecimal. The order and byte layout of the updates are the format: changing
 * either gives the same drive another identifier.
 */
#include "media/medium/persistent_identifier_digest.h"

#include <cstdio>

#include "platform/crypto/digest.h"

namespace KV {
namespace {

void add_size(platform::crypto::Sha1& digest, uint64_t size) {
  // Shifting the bytes out keeps the digest independent of the machine's byte order: 0x0102 goes
  // in as 02 01 and six zeros.
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(size >> (8 * i));
  digest.update(bytes, sizeof bytes);
}

void add_text(platform::crypto::Sha1& digest, const std::optional<std::string>& text) {
  if (text) digest.update(text->data(), text->size());
}

// A serial number belongs to the device, so every partition on it would share it: only a whole
// disk uses it as its identifier.
const std::optional<std::string>& identifier_of(const PersistentIdentifierSource& medium, bool whole_disk) {
  // Presence decides, not content: an empty uuid still wins and adds no bytes.
  if (medium.uuid) return medium.uuid;
  if (whole_disk && medium.serial_number) return medium.serial_number;
  return medium.probed_uuid;
}

}  // namespace

std::string persistent_identifier_digest(const PersistentIdentifierSource& medium,
                                         const std::optional<std::string>& registry_name,
                                         const PersistentIdentifierSource* whole_disk) {
  platform::crypto::Sha1 digest;
  add_size(digest, medium.size);
  add_text(digest, registry_name);
  add_text(digest, identifier_of(medium, whole_disk == nullptr));
  if (whole_disk != nullptr) {
    add_size(digest, whole_disk->size);
    add_text(digest, identifier_of(*whole_disk, true));
  }
  std::string text;
  // Two digits and snprintf's terminator.
  char hex[3];
  for (uint8_t byte : digest.finish()) {
    std::snprintf(hex, sizeof hex, "%02x", byte);
    text += hex;
  }
  return text;
}

}  // namespace KV
