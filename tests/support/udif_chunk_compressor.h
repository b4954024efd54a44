// Streaming compression of one UDIF chunk: the zlib (RFC 1950 wrapper) and bzip2 streams that
// chunk types 0x80000005 and 0x80000006 store. Input may arrive in pieces, so a chunk of any
// size is compressed without holding it whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <bzlib.h>
#include <zlib.h>

namespace qmtest::udif {

class ChunkCompressor {
 public:
  // `type` is kZlib (level 1 to 9) or kBzip2 (level = block size in 100 kB, 1 to 9);
  // throws std::invalid_argument for any other type. The stream is collected in `scratch`,
  // which keeps its size between chunks so that its memory is reused.
  ChunkCompressor(uint32_t type, int level, std::string& scratch);
  ~ChunkCompressor();
  ChunkCompressor(const ChunkCompressor&) = delete;
  ChunkCompressor& operator=(const ChunkCompressor&) = delete;

  // Compresses `input`; `last` ends the stream.
  void feed(std::string_view input, bool last);
  // The stream produced so far.
  std::string_view output() const { return std::string_view(scratch_).substr(0, used_); }

 private:
  uint32_t type_;
  std::string& scratch_;
  size_t used_ = 0;
  z_stream zlib_{};
  bz_stream bzip2_{};
};

}  // namespace qmtest::udif
