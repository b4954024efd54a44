/*
 * Computes disk content on demand instead of storing it: each 64 KiB block is a pure function of
 * the seed and the block's index. A read is split at block edges, fill_block picks the kind of
 * content, and one of the fill functions writes it. No state is kept between reads, which is what
 * makes the read order irrelevant.
 */
#include "tests/support/realistic_data.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qmtest {
namespace {

constexpr uint64_t kBlock = 64 * 1024;
constexpr uint64_t kRegion = 4 * 1024 * 1024;

// Advances the caller's state, so repeated calls walk through one repeatable stream.
uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The salt keeps draws for different purposes apart: 1 decides whether a region is free, 2 starts
// a block's own stream.
uint64_t mix(uint64_t seed, uint64_t salt, uint64_t index) {
  uint64_t state = seed * 0x2545F4914F6CDD1Dull + salt * 0x9E3779B97F4A7C15ull + index;
  return splitmix(state);
}

// Writes exactly kBlock bytes; the last word is cut short where the block ends.
void fill_text(uint64_t state, char* out) {
  static const char* const kWords[] = {
      "the", "volume", "file", "system", "of", "and", "to", "a", "in", "is", "catalog", "node",
      "record", "extent", "block", "header", "for", "with", "on", "data", "fork", "bitmap",
      "allocation", "journal", "key", "that", "by", "as", "this", "folder", "thread", "name",
      "recovery", "image", "partition", "sector", "table", "chunk", "length", "offset", "count",
      "library", "framework", "resource", "string", "value", "dictionary", "array", "integer",
      "error", "message", "return", "if", "else", "while", "static", "const", "void", "include",
      "/System/Library/", "Contents/Resources/", "<key>", "</string>"};
  constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);
  size_t at = 0;
  int words_in_line = 0;
  while (at < kBlock) {
    uint64_t r = splitmix(state);
    const char* word = kWords[r % kWordCount];
    size_t n = std::min<size_t>(std::strlen(word), kBlock - at);
    std::memcpy(out + at, word, n);
    at += n;
    // The limit is drawn anew for each word, from 8 to 13, so a line ends after 9 to 14 words.
    if (at < kBlock) out[at++] = (++words_in_line > 8 + static_cast<int>((r >> 32) % 6)) ? '\n' : ' ';
    if (out[at - 1] == '\n') words_in_line = 0;
  }
}

// Fixed-size records with counters and a few varying fields, like B-tree nodes and tables.
void fill_records(uint64_t state, uint64_t block_index, char* out) {
  constexpr size_t kRecord = 32;
  // Counters run on across blocks: at 2048 records a block, block 3 starts at 6144.
  uint64_t counter = block_index * (kBlock / kRecord);
  for (size_t at = 0; at + kRecord <= kBlock; at += kRecord, ++counter) {
    uint64_t r = splitmix(state);
    std::memset(out + at, 0, kRecord);
    std::memcpy(out + at, &counter, 8);
    uint32_t small = static_cast<uint32_t>(r % 4096);
    std::memcpy(out + at + 8, &small, 4);
    out[at + 12] = static_cast<char>('A' + (r >> 20) % 26);
    std::memcpy(out + at + 16, "rec", 3);
    out[at + 20] = static_cast<char>((r >> 40) & 0x0F);
  }
}

void fill_random(uint64_t state, char* out) {
  for (size_t at = 0; at < kBlock; at += 8) {
    uint64_t r = splitmix(state);
    std::memcpy(out + at, &r, 8);
  }
}

void fill_block(uint64_t seed, uint64_t block_index, char* out) {
  // There are 64 blocks to a region, so block 130 lies in region 2.
  uint64_t region = block_index * kBlock / kRegion;
  // The first region always holds data, as the start of a disk does; a quarter of the others
  // are free space.
  if (region > 0 && mix(seed, 1, region) % 100 < 25) {
    std::memset(out, 0, kBlock);
    return;
  }
  uint64_t state = mix(seed, 2, block_index);
  // Of 100 rolls, 15 give zeros, 35 text, 20 records and 30 random bytes. The roll has already
  // advanced the state that the fill functions receive.
  uint64_t roll = splitmix(state) % 100;
  if (roll < 15)
    std::memset(out, 0, kBlock);
  else if (roll < 50)
    fill_text(state, out);
  else if (roll < 70)
    fill_records(state, block_index, out);
  else
    fill_random(state, out);
}

}  // namespace

void RealisticData::read(uint64_t offset, char* out, size_t length) const {
  std::vector<char> scratch;
  while (length > 0) {
    uint64_t block = offset / kBlock;
    size_t within = static_cast<size_t>(offset % kBlock);
    size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock - within, length));
    if (offset >= size_) {
      std::memset(out, 0, length);
      return;
    }
    // Stops at the end of the data; the next round zeroes the rest. With a size of 100, a read of
    // 4 bytes at 98 copies 2 and zeroes 2.
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
    if (within == 0 && n == kBlock) {
      fill_block(seed_, block, out);
    } else {
      // A partial block is still generated whole, since its bytes come from a stream that starts
      // at the block's beginning.
      scratch.resize(kBlock);
      fill_block(seed_, block, scratch.data());
      std::memcpy(out, scratch.data() + within, n);
    }
    out += n;
    offset += n;
    length -= n;
  }
}

}  // namespace qmtest
