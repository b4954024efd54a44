// Message digests in the incremental shape the rest of the tree uses (start, add bytes, finish):
// SHA-1 for new volume identifiers and persistent media identifiers, SHA-256 for file digests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace platform::crypto {

using Sha1Digest = std::array<uint8_t, 20>;
using Sha256Digest = std::array<uint8_t, 32>;

namespace detail {
// One running digest over the system's crypto library; not copyable.
class DigestContext {
 public:
  enum class Algorithm { sha1, sha256 };
  explicit DigestContext(Algorithm algorithm);
  ~DigestContext();
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;

  void update(const void* data, size_t length);
  // Writes the digest into `out` (`length` bytes) and starts a fresh digest of the same kind.
  void finish(uint8_t* out, size_t length);

 private:
  Algorithm algorithm_;
  void* context_;
};
}  // namespace detail

// A digest over bytes added in any number of pieces.
template <detail::DigestContext::Algorithm A, size_t N>
class Digest {
 public:
  Digest() : context_(A) {}
  // Adds `length` bytes to the digest (null is allowed with length 0).
  void update(const void* data, size_t length) { context_.update(data, length); }
  // The digest of everything added so far; the object then starts over empty.
  std::array<uint8_t, N> finish() {
    std::array<uint8_t, N> out{};
    context_.finish(out.data(), out.size());
    return out;
  }

 private:
  detail::DigestContext context_;
};

using Sha1 = Digest<detail::DigestContext::Algorithm::sha1, 20>;
using Sha256 = Digest<detail::DigestContext::Algorithm::sha256, 32>;

}  // namespace platform::crypto
