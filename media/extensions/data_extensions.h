// Data helpers of the media framework: Base64 text, and the SHA-256 digest of a file.
#pragma once

#include <optional>
#include <string>

#include "platform/crypto/digest.h"
#include "platform/value.h"

namespace KV {

// The bytes of Base64 `text`, skipping every character outside the alphabet; empty data for an
// empty text, nothing when the text ends in a lone character. Raises std::invalid_argument
// "Input string cannot be nil." for a null text.
std::optional<platform::Data> data_with_base64_encoded_string(const char* text);

// Standard Base64 with padding on one line; "" for no bytes.
std::string base64_encoded_string(const platform::Data& data);

// The SHA-256 digest of the file's contents, read in blocks of 8 KiB; nothing for an empty path,
// and nothing after the level-1 log line "digest failed for PATH: RESULT -- REASON" when the file
// cannot be opened or read (RESULT -1 and the system's reason).
std::optional<platform::crypto::Sha256Digest> sha256_digest_with_contents_of_file(const std::string& path);

}  // namespace KV
