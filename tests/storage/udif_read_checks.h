// Checks shared by the UDIF reader's tests: a disk image read sector by sector, and its stream read
// in pieces of changing, mostly odd sizes and at random offsets, against the bytes it must give;
// the ways those tests open an image and learn what it holds; and their block tables.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "storage/byte_stream.h"
#include "storage/byte_stream_file.h"
#include "storage/disk_image.h"
#include "storage/disk_image_udif.h"
#include "tests/support/memory_byte_stream.h"
#include "tests/support/udif_oracles.h"
#include "tests/support/udif_writer.h"

namespace qmtest {

// A block table over sectors [first, first + count), with explicit chunks or cut automatically.
inline udif::TableLayout udifTable(uint64_t first, uint64_t count, std::vector<udif::ChunkPlan> chunks = {}) {
  udif::TableLayout t;
  t.first_sector = first;
  t.sector_count = count;
  t.name = "disk image (Apple_HFS : " + std::to_string(first) + ")";
  t.chunks = std::move(chunks);
  return t;
}

// Opens an image held in memory through a stream that records its reads (in *file when given).
inline std::shared_ptr<KV::DiskImageUDIF> openImage(const std::string& bytes,
                                                    std::shared_ptr<MemoryByteStream>* file = nullptr) {
  auto stream = std::make_shared<MemoryByteStream>(bytes);
  EXPECT_TRUE(stream->open(KV::ByteStream::kRead));
  if (file) *file = stream;
  return std::make_shared<KV::DiskImageUDIF>(stream);
}

// An image file opened for reading through a file stream.
inline std::shared_ptr<KV::ByteStream> openFile(const std::string& path) {
  auto stream = std::make_shared<KV::ByteStreamFile>(korvane::u8string(path));
  EXPECT_TRUE(stream->open(KV::ByteStream::kRead)) << path;
  return stream;
}

// The whole disk as 7zz decodes it; the test fails when 7zz does not.
inline std::string sevenZipDisk(const std::string& image) {
  OracleResult r = seven_zip_disk(image);
  EXPECT_TRUE(r.ok) << r.messages;
  return r.bytes;
}

inline void expectEverySector(KV::DiskImage& image, const std::string& disk) {
  ASSERT_EQ(image.numSectors() * 512, disk.size());
  char sector[512];
  for (uint64_t s = 0; s < image.numSectors(); ++s) {
    ASSERT_TRUE(image.readSector(s, sector, sizeof sector)) << "sector " << s;
    ASSERT_EQ(std::string(sector, sizeof sector), disk.substr(s * 512, 512)) << "sector " << s;
  }
  EXPECT_FALSE(image.readSector(image.numSectors(), sector, sizeof sector));
}

inline void expectStreamReads(KV::ByteStream& stream, const std::string& disk) {
  ASSERT_EQ(stream.length, disk.size());
  ASSERT_TRUE(stream.seek(0));
  const uint64_t sizes[] = {1, 511, 513, 4097, 100000, 512, 3, 2 << 20, 65535};
  std::string all, buffer;
  for (size_t i = 0;; ++i) {
    buffer.resize(sizes[i % std::size(sizes)]);
    const int64_t n = stream.read(buffer.data(), buffer.size());
    ASSERT_GE(n, 0) << "at " << all.size();
    if (n == 0) break;
    all.append(buffer, 0, static_cast<size_t>(n));
  }
  EXPECT_TRUE(all == disk) << "read " << all.size() << " bytes";
  EXPECT_EQ(stream.position, disk.size());

  std::mt19937_64 rng(3);
  for (int i = 0; i < 200; ++i) {
    const uint64_t at = rng() % disk.size();
    const uint64_t count = 1 + rng() % 20000;
    buffer.resize(count);
    ASSERT_TRUE(stream.seek(at));
    const int64_t n = stream.read(buffer.data(), count);
    const std::string want = disk.substr(at, count);
    ASSERT_EQ(n, static_cast<int64_t>(want.size())) << at << "+" << count;
    buffer.resize(want.size());
    ASSERT_TRUE(buffer == want) << at << "+" << count;
  }
}

}  // namespace qmtest
