// A byte stream over bytes in memory, with a chosen alignment, that records the primitive calls
// the base class makes and can be told to fail reads from an offset on. For tests and fuzz
// targets of the stream rules and of the readers built on streams. Header-only: it needs the
// storage library, which the test support library does not link.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "storage/byte_stream.h"

namespace qmtest {

class MemoryByteStream : public KV::ByteStream {
 public:
  explicit MemoryByteStream(std::string bytes, uint32_t alignment = 0)
      : data(std::move(bytes)), alignment_(alignment) {}

  uint64_t _length() override { return data.size(); }
  uint32_t _alignment() override { return alignment_; }
  bool _seek(uint64_t p) override {
    seeks.push_back(p);
    if (p > data.size()) return false;
    cursor = p;
    return true;
  }
  int64_t _read(void* buffer, uint64_t count) override {
    reads.emplace_back(cursor, count);
    if (cursor >= failReadsFrom) return -1;
    const uint64_t n = std::min<uint64_t>(count, data.size() - std::min<uint64_t>(cursor, data.size()));
    if (n > 0) std::memcpy(buffer, data.data() + cursor, n);
    cursor += n;
    return static_cast<int64_t>(n);
  }

  std::string data;
  uint64_t cursor = 0;                             // the resource's own position
  uint64_t failReadsFrom = UINT64_MAX;             // reads starting here or later give -1
  std::vector<uint64_t> seeks;                     // every _seek target
  std::vector<std::pair<uint64_t, uint64_t>> reads;  // every _read: (cursor, count)

 private:
  uint32_t alignment_;
};

}  // namespace qmtest
