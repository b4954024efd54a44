/*
 * Compresses one chunk with zlib or bzip2, taking its input in pieces and appending the output to
 * a string lent by the caller. The constructor opens the library's stream, feed is called for each
 * piece with last set on the final one, and the destructor closes the stream. The string's size is
 * capacity; used_ marks where the output ends.
 */
#include "tests/support/udif_chunk_compressor.h"

#include <algorithm>
#include <stdexcept>

#include "tests/support/udif_format.h"

namespace qmtest::udif {
namespace {

constexpr size_t kOutputStep = 256 * 1024;

}  // namespace

// A type other than these two throws, and then the destructor does not run, so its else branch can
// only mean bzip2.
ChunkCompressor::ChunkCompressor(uint32_t type, int level, std::string& scratch) : type_(type), scratch_(scratch) {
  if (type == kZlib) {
    if (deflateInit(&zlib_, std::clamp(level, 1, 9)) != Z_OK) throw std::runtime_error("deflateInit failed");
  } else if (type == kBzip2) {
    if (BZ2_bzCompressInit(&bzip2_, std::clamp(level, 1, 9), 0, 0) != BZ_OK)
      throw std::runtime_error("BZ2_bzCompressInit failed");
  } else {
    throw std::invalid_argument("no compressor for this chunk type");
  }
}

ChunkCompressor::~ChunkCompressor() {
  if (type_ == kZlib)
    deflateEnd(&zlib_);
  else
    BZ2_bzCompressEnd(&bzip2_);
}

void ChunkCompressor::feed(std::string_view input, bool last) {
  // Both libraries take at most 4 GiB per call; a piece larger than that is fed in parts.
  while (input.size() > 0x40000000u) {
    // Parts are 1 GiB and must not end the stream: 2.5 GiB goes in as 1, 1 and 0.5, and only the
    // remainder carries last.
    feed(input.substr(0, 0x40000000u), false);
    input.remove_prefix(0x40000000u);
  }
  char* next_in = const_cast<char*>(input.data());  // neither library writes to its input
  unsigned avail_in = static_cast<unsigned>(input.size());
  for (;;) {
    // Resizing may move the buffer, so next_out is taken afterwards. From empty it grows to 256
    // KiB, then doubles.
    if (scratch_.size() - used_ < kOutputStep) scratch_.resize(std::max(2 * scratch_.size(), used_ + kOutputStep));
    char* next_out = scratch_.data() + used_;
    unsigned avail_out = static_cast<unsigned>(std::min<size_t>(scratch_.size() - used_, 0x40000000u));
    bool finished;
    if (type_ == kZlib) {
      zlib_.next_in = reinterpret_cast<Bytef*>(next_in);
      zlib_.avail_in = avail_in;
      zlib_.next_out = reinterpret_cast<Bytef*>(next_out);
      zlib_.avail_out = avail_out;
      int rc = deflate(&zlib_, last ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
      next_in = reinterpret_cast<char*>(zlib_.next_in);
      avail_in = zlib_.avail_in;
      used_ += avail_out - zlib_.avail_out;
      // A full output buffer may mean that deflate still holds output, so another round follows
      // even when the input is used up.
      finished = last ? rc == Z_STREAM_END : (avail_in == 0 && zlib_.avail_out != 0);
    } else {
      bzip2_.next_in = next_in;
      bzip2_.avail_in = avail_in;
      bzip2_.next_out = next_out;
      bzip2_.avail_out = avail_out;
      int rc = BZ2_bzCompress(&bzip2_, last ? BZ_FINISH : BZ_RUN);
      if (rc < 0) throw std::runtime_error("BZ2_bzCompress failed");
      next_in = bzip2_.next_in;
      avail_in = bzip2_.avail_in;
      used_ += avail_out - bzip2_.avail_out;
      finished = last ? rc == BZ_STREAM_END : avail_in == 0;
    }
    if (finished) return;
  }
}

}  // namespace qmtest::udif
