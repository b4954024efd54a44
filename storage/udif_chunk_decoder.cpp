#include "storage/udif_chunk_decoder.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "foundation/log.h"

namespace KV {
namespace {

// Compressed bytes are read in pieces of this size: large enough that the decompressor runs its
// fast loop on long stretches of input, small enough not to matter beside the chunk.
constexpr uint64_t kPieceBytes = 64 * 1024;

// Reads the stored bytes of a chunk piece by piece from where the stream was positioned.
class PieceReader {
 public:
  PieceReader(ByteStream& stream, uint64_t length)
      : stream_(stream), left_(length), buffer_(std::min(length, kPieceBytes)) {}

  bool done() const { return left_ == 0; }
  // The next piece in piece(), its size in size(); false (logged) when it could not be read.
  bool next() {
    const uint64_t want = std::min(left_, kPieceBytes);
    if (stream_.read(buffer_.data(), want) != static_cast<int64_t>(want)) {
      KV::log::write(7, "Can't read %u bytes", static_cast<unsigned>(want));
      return false;
    }
    size_ = want;
    left_ -= want;
    return true;
  }
  uint8_t* piece() { return buffer_.data(); }
  uint64_t size() const { return size_; }

 private:
  ByteStream& stream_;
  uint64_t left_;
  uint64_t size_ = 0;
  std::vector<uint8_t> buffer_;
};

// Raw bytes go straight from the stream into the output.
bool decodeRaw(ByteStream& stream, uint64_t storedLength, uint8_t* out, uint64_t outSize) {
  if (storedLength != outSize) {
    KV::log::write(7, "Raw chunk of %llu bytes for %llu bytes of sectors", static_cast<unsigned long long>(storedLength),
                   static_cast<unsigned long long>(outSize));
    return false;
  }
  if (stream.read(out, outSize) != static_cast<int64_t>(outSize)) {
    KV::log::write(7, "Can't read %u bytes", static_cast<unsigned>(outSize));
    return false;
  }
  return true;
}

// The two decompressors behind one shape: init, run over next_in/next_out, end.
struct Zlib {
  using Stream = z_stream;
  using Byte = Bytef;
  static constexpr int kOk = Z_OK;
  static constexpr int kEnd = Z_STREAM_END;
  static constexpr const char* kInitFailed = "inflateInit failed: %d";
  static constexpr const char* kRunFailed = "Inflate error: %d";
  static constexpr const char* kIncomplete = "Zlib stream ended incomplete";
  static int init(Stream& s) { return inflateInit(&s); }
  static int run(Stream& s) { return inflate(&s, Z_NO_FLUSH); }
  static void end(Stream& s) { inflateEnd(&s); }
};

struct Bzip2 {
  using Stream = bz_stream;
  using Byte = char;
  static constexpr int kOk = BZ_OK;
  static constexpr int kEnd = BZ_STREAM_END;
  static constexpr const char* kInitFailed = "BZ2_bzDecompressInit failed: %d";
  static constexpr const char* kRunFailed = "bzDecompress error: %d";
  static constexpr const char* kIncomplete = "BZlib stream ended incomplete";
  static int init(Stream& s) { return BZ2_bzDecompressInit(&s, 0, 0); }
  static int run(Stream& s) { return BZ2_bzDecompress(&s); }
  static void end(Stream& s) { BZ2_bzDecompressEnd(&s); }
};

template <typename Codec>
bool decompress(PieceReader& input, uint8_t* out, uint64_t outSize) {
  typename Codec::Stream s{};
  if (const int status = Codec::init(s); status != Codec::kOk) {
    KV::log::write(7, Codec::kInitFailed, status);
    return false;
  }
  s.next_out = reinterpret_cast<typename Codec::Byte*>(out);
  s.avail_out = static_cast<unsigned>(outSize);  // at most kUDIFMaxChunkBytes
  int status = Codec::kOk;
  bool ok = true;
  // Every stored byte must be there, also those after the end of the stream.
  while (ok && !input.done()) {
    if (!(ok = input.next()) || status == Codec::kEnd) continue;
    s.next_in = reinterpret_cast<typename Codec::Byte*>(input.piece());
    s.avail_in = static_cast<unsigned>(input.size());
    // The whole piece is fed in: a call stops early only when the output is full, and then the
    // next call either finishes the stream or makes no progress (more data than sectors).
    while (s.avail_in > 0 && status != Codec::kEnd) {
      const unsigned inBefore = s.avail_in, outBefore = s.avail_out;
      status = Codec::run(s);
      if (status != Codec::kOk && status != Codec::kEnd) {
        KV::log::write(7, Codec::kRunFailed, status);
        ok = false;
        break;
      }
      if (status != Codec::kEnd && s.avail_in == inBefore && s.avail_out == outBefore) {
        KV::log::write(7, "Chunk decodes to more than %llu bytes", static_cast<unsigned long long>(outSize));
        ok = false;
        break;
      }
    }
  }
  Codec::end(s);
  if (!ok) return false;
  if (status != Codec::kEnd) {
    KV::log::write(7, Codec::kIncomplete);
    return false;
  }
  if (s.avail_out != 0) {
    KV::log::write(7, "Chunk decoded to %llu of %llu bytes", static_cast<unsigned long long>(outSize - s.avail_out),
                   static_cast<unsigned long long>(outSize));
    return false;
  }
  return true;
}

}  // namespace

bool decodeUDIFChunk(ByteStream& image, uint64_t dataOffset, const UDIFChunk& chunk, uint8_t* out, uint64_t outSize) {
  uint64_t start = 0;
  if (__builtin_add_overflow(dataOffset, chunk.compressedOffset, &start) || !image.seek(start)) {
    KV::log::write(7, "Can't seek for data");
    return false;
  }
  if (chunk.type == kUDIFRaw) return decodeRaw(image, chunk.compressedLength, out, outSize);
  PieceReader input(image, chunk.compressedLength);
  switch (chunk.type) {
    case kUDIFZlib: return decompress<Zlib>(input, out, outSize);
    case kUDIFBzip2: return decompress<Bzip2>(input, out, outSize);
    default: return false;
  }
}

}  // namespace KV
