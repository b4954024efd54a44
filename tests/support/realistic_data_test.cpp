/*
 * Checks the two properties that users of the generated data depend on: the bytes depend on seed
 * and offset alone, and the mix of empty and compressible chunks stays within broad bounds. Both
 * tests read through read_all.
 */
#include "tests/support/realistic_data.h"

#include <zlib.h>

#include <gtest/gtest.h>

namespace qmtest {
namespace {

std::string read_all(const ByteSource& source, uint64_t offset, size_t length) {
  std::string bytes(length, '\0');
  source.read(offset, bytes.data(), length);
  return bytes;
}

TEST(RealisticData, GivesTheSameBytesWhateverTheReadPattern) {
  RealisticData data(3 << 20, 5);
  std::string whole = read_all(data, 0, data.size());
  std::string pieces;
  for (uint64_t at = 0; at < data.size();) {
    // Pieces of 12345 to 12351 bytes start inside blocks and cross their edges, which takes the
    // partial-block path that the whole read avoids.
    size_t n = std::min<uint64_t>(12345 + at % 7, data.size() - at);
    pieces += read_all(data, at, n);
    at += n;
  }
  EXPECT_TRUE(pieces == whole);
  EXPECT_TRUE(read_all(RealisticData(3 << 20, 5), 0, 3 << 20) == whole);
  EXPECT_FALSE(read_all(RealisticData(3 << 20, 6), 0, 3 << 20) == whole);
  EXPECT_EQ(read_all(data, data.size() - 2, 4).substr(2), std::string(2, '\0'));  // zeros past the end
}

// Like a system volume: some whole 1 MiB chunks are free space, the rest compresses to about half.
TEST(RealisticData, IsPartlyCompressibleWithEmptyChunks) {
  RealisticData data(64 << 20, 1);
  constexpr size_t kChunk = 1 << 20;
  size_t empty = 0, stored = 0, compressed = 0;
  std::string out(compressBound(kChunk), '\0');
  for (uint64_t at = 0; at < data.size(); at += kChunk) {
    std::string chunk = read_all(data, at, kChunk);
    // Empty chunks are counted apart, so that they do not pull the compression ratio down.
    if (chunk.find_first_not_of('\0') == std::string::npos) {
      ++empty;
      continue;
    }
    // compress2 takes the buffer's capacity here and overwrites it with the compressed length, so
    // it is set again for each chunk.
    uLongf length = out.size();
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(chunk.data()),
                        chunk.size(), 1),
              Z_OK);
    stored += chunk.size();
    compressed += length;
  }
  // Out of 64 chunks.
  EXPECT_GE(empty, 4u);
  EXPECT_LE(empty, 40u);
  double ratio = static_cast<double>(compressed) / static_cast<double>(stored);
  EXPECT_GT(ratio, 0.3);
  EXPECT_LT(ratio, 0.7);
}

}  // namespace
}  // namespace qmtest
