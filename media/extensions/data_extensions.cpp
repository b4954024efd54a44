/*
 * Converts bytes to and from Base64 through the foundation codec, and feeds a file block by block
 * into a SHA-256 digest.
 */
#include "media/extensions/data_extensions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "foundation/base64.h"
#include "foundation/log.h"
#include "platform/unique_descriptor.h"

namespace KV {

std::optional<platform::Data> data_with_base64_encoded_string(const char* text) {
  if (text == nullptr) throw std::invalid_argument("Input string cannot be nil.");
  platform::Data bytes;
  if (!base64_decode(text, std::strlen(text), bytes, true)) return std::nullopt;
  return bytes;
}

std::string base64_encoded_string(const platform::Data& data) { return base64_encode(data.data(), data.size()); }

std::optional<platform::crypto::Sha256Digest> sha256_digest_with_contents_of_file(const std::string& path) {
  if (path.empty()) return std::nullopt;
  platform::UniqueDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  // Saved at once, because later calls may change errno; it has a meaning only when the open
  // failed.
  int error = errno;
  long result = file.get() < 0 ? -1 : 0;
  platform::crypto::Sha256 digest;
  while (result >= 0 && file.get() >= 0) {
    uint8_t block[8192];
    const ssize_t n = read(file.get(), block, sizeof block);
    // An interrupted read has delivered nothing, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    error = errno;
    result = static_cast<long>(n);
    // At the end of the file result is 0, not an error, so an empty file gets the digest of no
    // bytes.
    if (n <= 0) break;
    digest.update(block, static_cast<size_t>(n));
  }
  if (result < 0) {
    log::write(1, "digest failed for %s: %ld -- %s", path, result, std::strerror(error));
    return std::nullopt;
  }
  return digest.finish();
}

}  // namespace KV
