// Deterministic, partly compressible disk content for benchmarks and demos: stretches of free
// space (zeros), text, small fixed-size records and incompressible bytes, laid out in 64 KiB
// blocks inside 4 MiB regions, so that some whole chunks are empty and the others compress to
// about half, roughly like a system volume.
#pragma once

#include <cstdint>

#include "tests/support/byte_source.h"

namespace qmtest {

class RealisticData : public ByteSource {
 public:
  // `size` bytes; the same seed always gives the same bytes, at any offset, in any read order.
  explicit RealisticData(uint64_t size, uint64_t seed = 1) : size_(size), seed_(seed) {}

  uint64_t size() const override { return size_; }
  void read(uint64_t offset, char* out, size_t length) const override;

 private:
  uint64_t size_;
  uint64_t seed_;
};

}  // namespace qmtest
