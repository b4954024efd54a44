// The persistent identifier of a medium: a name that stays the same when the same drive is
// attached again under another device name. It is a SHA-1 digest over what identifies the medium
// and its whole disk (sizes, the disk's registry name, volume or device identifiers), written as
// 40 lower-case hexadecimal digits. Missing inputs are left out, so every medium gets one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace KV {

// What one medium contributes. Each text is nothing when the medium has none.
struct PersistentIdentifierSource {
  uint64_t size = 0;
  std::optional<std::string> uuid;           // the volume's or partition's UUID text
  std::optional<std::string> serial_number;  // the device's serial number
  std::optional<std::string> probed_uuid;    // the identifier the file-system probe made up
};

// The identifier of `medium`. `whole_disk` is the medium's whole disk, null when the medium is a
// whole disk itself; `registry_name` is the whole disk's registry name in either case.
//
// Digest input, in this order:
//   1. the medium's size, 8 bytes, least significant first;
//   2. the registry name's UTF-8 bytes;
//   3. the medium's identifier: its UUID, else (a whole disk only) its serial number, else its
//      probed identifier;
//   with a whole disk apart from the medium:
//   4. the whole disk's size, 8 bytes, least significant first;
//   5. the whole disk's identifier: its UUID, else its serial number, else its probed identifier.
// Texts go in without terminator; a missing one adds nothing.
std::string persistent_identifier_digest(const PersistentIdentifierSource& medium,
                                         const std::optional<std::string>& registry_name,
                                         const PersistentIdentifierSource* whole_disk);

}  // namespace KV
