#include "storage/udif_chunk_decoder.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

#include "foundation/log.h"

namespace KV {
namespace {

// Stored bytes are read from the image, and fed to a streaming decompressor, in pieces of this
// size; a piece that the file cannot give whole is what a read failure names.
constexpr uint64_t kPieceBytes = 64 * 1024;

uint64_t decodedBytes(const UDIFChunk& chunk) { return chunk.sectorCount * 512; }

// No zlib or bzip2 stream that real tools write for a chunk is longer than this; anything a
// table says beyond it is only checked to be in the file, not held in memory, whatever length a
// forged table gives.
uint64_t storedBytesUsable(uint64_t outSize) { return 2 * outSize + kPieceBytes; }

// The two streaming decompressors behind one shape: init, run over next_in/next_out, end.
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
bool decompress(const UDIFStoredBytes& input, uint8_t* out, uint64_t outSize) {
  typename Codec::Stream s{};
  if (const int status = Codec::init(s); status != Codec::kOk) {
    KV::log::write(7, Codec::kInitFailed, status);
    return false;
  }
  s.next_out = reinterpret_cast<typename Codec::Byte*>(out);
  s.avail_out = static_cast<unsigned>(outSize);  // at most kUDIFMaxChunkBytes
  int status = Codec::kOk;
  bool ok = true;
  for (uint64_t at = 0; ok && at < input.size() && status != Codec::kEnd; at += kPieceBytes) {
    s.next_in = reinterpret_cast<typename Codec::Byte*>(const_cast<uint8_t*>(input.data() + at));
    s.avail_in = static_cast<unsigned>(std::min<uint64_t>(kPieceBytes, input.size() - at));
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

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// A zlib chunk decoded in one call. libdeflate says only that a stream is bad, not how; a chunk
// it refuses is decoded again by zlib, which names the fault in the log as it always has.
bool inflateWhole(const UDIFStoredBytes& stored, uint8_t* out, uint64_t outSize) {
  // One decompressor per thread: it is a few kilobytes of tables, reused for every chunk.
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor(
      libdeflate_alloc_decompressor());
  if (decompressor) {
    size_t in = 0, produced = 0;
    const libdeflate_result result = libdeflate_zlib_decompress_ex(decompressor.get(), stored.data(), stored.size(),
                                                                   out, outSize, &in, &produced);
    if (result == LIBDEFLATE_SUCCESS && produced == outSize) return true;
  }
  if (decompress<Zlib>(stored, out, outSize)) {
    // Only when memory for the decompressor ran out: zlib's answer is as good.
    return decompressor == nullptr;
  }
  return false;
}

}  // namespace

uint8_t* UDIFStoredBytes::prepare(uint64_t size) {
  if (bytes_.size() < size) bytes_ = MappedBytes(size);
  size_ = size;
  return bytes_.data();
}

void UDIFStoredBytes::trim() {
  if (bytes_.size() > kKeptBytes) bytes_ = MappedBytes();
  size_ = 0;
}

uint64_t udifStoredBytesHeld(const UDIFChunk& chunk) {
  if (chunk.type == kUDIFRaw) return 0;
  return std::min(chunk.compressedLength, storedBytesUsable(decodedBytes(chunk)));
}

bool readUDIFChunk(ByteStream& image, uint64_t dataOffset, const UDIFChunk& chunk, uint8_t* out, uint64_t outSize,
                   UDIFStoredBytes& stored) {
  uint64_t start = 0;
  if (__builtin_add_overflow(dataOffset, chunk.compressedOffset, &start) || !image.seek(start)) {
    KV::log::write(7, "Can't seek for data");
    return false;
  }
  if (chunk.type == kUDIFRaw) {
    if (chunk.compressedLength != outSize) {
      KV::log::write(7, "Raw chunk of %llu bytes for %llu bytes of sectors",
                     static_cast<unsigned long long>(chunk.compressedLength), static_cast<unsigned long long>(outSize));
      return false;
    }
    if (image.read(out, outSize) != static_cast<int64_t>(outSize)) {
      KV::log::write(7, "Can't read %u bytes", static_cast<unsigned>(outSize));
      return false;
    }
    return true;
  }

  const uint64_t held = std::min(chunk.compressedLength, storedBytesUsable(outSize));
  uint8_t* into = stored.prepare(held);
  for (uint64_t at = 0; at < held; at += kPieceBytes) {
    const uint64_t want = std::min(kPieceBytes, held - at);
    if (image.read(into + at, want) != static_cast<int64_t>(want)) {
      KV::log::write(7, "Can't read %u bytes", static_cast<unsigned>(want));
      return false;
    }
  }
  // Every stored byte must be in the file, also those that decoding does not get to.
  if (held < chunk.compressedLength && (image.length - start) < chunk.compressedLength) {
    const uint64_t cut = (image.length - start) / kPieceBytes * kPieceBytes;
    KV::log::write(7, "Can't read %u bytes", static_cast<unsigned>(std::min(kPieceBytes, chunk.compressedLength - cut)));
    return false;
  }
  return true;
}

bool decodeUDIFChunkData(const UDIFChunk& chunk, const UDIFStoredBytes& stored, uint8_t* out, uint64_t outSize) {
  switch (chunk.type) {
    case kUDIFRaw: return true;
    case kUDIFZlib: return inflateWhole(stored, out, outSize);
    case kUDIFBzip2: return decompress<Bzip2>(stored, out, outSize);
    default: return false;
  }
}

bool decodeUDIFChunk(ByteStream& image, uint64_t dataOffset, const UDIFChunk& chunk, uint8_t* out, uint64_t outSize) {
  UDIFStoredBytes stored;
  return readUDIFChunk(image, dataOffset, chunk, out, outSize, stored) &&
         decodeUDIFChunkData(chunk, stored, out, outSize);
}

}  // namespace KV
