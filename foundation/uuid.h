// UUID text in the standard 36-character form, parsed into the byte layout of a GUID on disk.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace KV {

using uuid_bytes = std::array<uint8_t, 16>;

// The 16 bytes of `text` ("00112233-4455-6677-8899-aabbccddeeff", either case) with the first
// three fields byte-swapped: the mixed-endian layout in which GPT stores and compares GUIDs.
// Any other text raises std::invalid_argument "Not a UUID string.".
uuid_bytes parse_uuid(const std::string& text);

// The name-space identifiers of RFC 4122 for DNS names and URLs, in the same layout.
inline const uuid_bytes uuid_namespace_dns = parse_uuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
inline const uuid_bytes uuid_namespace_url = parse_uuid("6ba7b811-9dad-11d1-80b4-00c04fd430c8");

}  // namespace KV
