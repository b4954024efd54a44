// The writes behind a copy: its pieces reach the write in order, each with its bytes and place,
// the last one short; a write that fails ends the writes, stops the pieces handed out and is
// what the end reports.
#include "storage/write_behind.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qmtest {
namespace {

constexpr uint64_t kPiece = 4096;

struct Written {
  uint64_t offset;
  std::string bytes;
};

// Bytes that differ from piece to piece and within each.
std::string piece_bytes(uint64_t offset, uint64_t bytes) {
  std::string text(bytes, '\0');
  for (uint64_t i = 0; i < bytes; ++i) text[i] = static_cast<char>(((offset + i) * 131 + (offset + i) / kPiece) & 0xFF);
  return text;
}

// Fills and queues the pieces of `total` bytes until they are all queued or a buffer is refused;
// the bytes queued.
uint64_t fill(KV::WriteBehind& writes, uint64_t total) {
  uint64_t offset = 0;
  while (offset < total) {
    uint8_t* buffer = writes.next();
    if (buffer == nullptr) break;
    const uint64_t bytes = std::min(kPiece, total - offset);
    const std::string text = piece_bytes(offset, bytes);
    std::memcpy(buffer, text.data(), bytes);
    writes.queue(bytes, offset);
    offset += bytes;
  }
  return offset;
}

TEST(WriteBehindTest, PiecesAreWrittenInOrderWithTheirBytes) {
  struct Case {
    const char* what;
    uint64_t total;
    unsigned depth;
  } cases[] = {
      {"many pieces through the least depth, the last short", 40 * kPiece + 100, 1},
      {"many pieces, three in flight", 40 * kPiece, 3},
      {"less than a piece", 100, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex mutex;
    std::vector<Written> writes_seen;
    KV::WriteBehind writes(
        [&](const uint8_t* data, uint64_t bytes, uint64_t offset) {
          std::lock_guard<std::mutex> lock(mutex);
          writes_seen.push_back({offset, std::string(reinterpret_cast<const char*>(data), bytes)});
          return 0;
        },
        kPiece, c.depth);
    ASSERT_EQ(fill(writes, c.total), c.total);
    ASSERT_EQ(writes.wait(), 0);
    std::lock_guard<std::mutex> lock(mutex);
    uint64_t expected = 0;
    for (const Written& w : writes_seen) {
      ASSERT_EQ(w.offset, expected);
      ASSERT_EQ(w.bytes, piece_bytes(w.offset, std::min(kPiece, c.total - w.offset)));
      expected += w.bytes.size();
    }
    EXPECT_EQ(expected, c.total);
  }
}

TEST(WriteBehindTest, AWriteThatFailsEndsTheWritesWithItsError) {
  std::mutex mutex;
  std::vector<uint64_t> offsets;
  KV::WriteBehind writes(
      [&](const uint8_t*, uint64_t, uint64_t offset) {
        std::lock_guard<std::mutex> lock(mutex);
        offsets.push_back(offset);
        return offset == 5 * kPiece ? EIO : 0;
      },
      kPiece, 3);
  // The pieces after the failed one are refused a buffer: the filling stops short of the end.
  EXPECT_LT(fill(writes, 1000 * kPiece), 1000 * kPiece);
  EXPECT_EQ(writes.wait(), EIO);
  std::lock_guard<std::mutex> lock(mutex);
  // Nothing is written after the write that failed.
  EXPECT_EQ(offsets.back(), 5 * kPiece);
  EXPECT_EQ(offsets.size(), 6u);
}

}  // namespace
}  // namespace qmtest
