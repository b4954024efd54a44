// Decoding a UDIF image's chunks ahead of a sequential reader, on threads: the bytes read are
// the disk's whatever the budget, the threads, the start and the read sizes; a sector that cannot
// be read stops the reader there; memory stays within the budget whatever the chunk size; and the
// threads are gone when the reader is. The disk-image stream reads sequentially through it.
// Run under ThreadSanitizer by scripts/tsan-decode-ahead.

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/byte_stream_disk_image.h"
#include "storage/disk_image_udif.h"
#include "storage/partition_maps.h"
#include "storage/udif_decode_ahead.h"
#include "tests/storage/udif_read_checks.h"
#include "tests/support/byte_source.h"
#include "tests/support/log_capture.h"
#include "tests/support/memory_byte_stream.h"
#include "tests/support/peak_memory.h"
#include "tests/support/piece_disk.h"
#include "tests/support/temp_dir.h"
#include "tests/support/udif_writer.h"

namespace {

namespace udif = qmtest::udif;
using qmtest::disk_of;
using qmtest::kPiece;
using qmtest::kPieceSectors;
using qmtest::sectors_of;

constexpr uint64_t kMiB = 1 << 20;

using qmtest::openImage;

udif::TableLayout table(uint64_t first, uint64_t count, std::vector<udif::ChunkPlan> chunks = {}) {
  return qmtest::udifTable(first, count, std::move(chunks));
}

udif::BuildOptions chunksOf(uint64_t sectors, std::vector<uint32_t> types = {udif::kZlib}) {
  udif::BuildOptions options;
  options.encoding.chunk_sectors = sectors;
  options.encoding.data_types = std::move(types);
  return options;
}

// Everything `ahead` gives from where it stands, in reads of `sectors`; "failed at N" when a
// read fails, N being the sectors read before it.
std::string readToEnd(KV::UDIFDecodeAhead& ahead, uint64_t sectors) {
  std::string all, buffer(sectors * 512, '\0');
  for (;;) {
    const int64_t n = ahead.read(buffer.data(), sectors);
    if (n < 0) return "failed at " + std::to_string(all.size() / 512);
    if (n == 0) return all;
    all.append(buffer.data(), static_cast<size_t>(n) * 512);
  }
}

// Threads of this process.
size_t threadCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

// ---------------------------------------------------------------------------------------------
// What is read

TEST(UdifDecodeAhead, ReadsTheDiskWhateverTheBudgetThreadsStartAndReadSize) {
  const std::string disk = disk_of("trztrrtzzttrtrzt");
  const uint64_t sectors = disk.size() / 512;
  struct Layout {
    std::string what;
    std::vector<udif::TableLayout> tables;
    udif::BuildOptions options;
  } layouts[] = {
      {"one table of piece-sized zlib chunks", {table(0, sectors)}, chunksOf(kPieceSectors)},
      {"chunks of 1000 sectors of every type with data", {table(0, sectors)},
       chunksOf(1000, {udif::kBzip2, udif::kZlib, udif::kRaw})},
      {"tables cut at odd sectors, free space ignored",
       {table(0, 1), table(1, 5 * kPieceSectors - 1), [&] {
          udif::TableLayout t = table(5 * kPieceSectors, sectors - 5 * kPieceSectors);
          t.free_space = true;
          return t;
        }()},
       chunksOf(300)},
  };
  struct Run {
    uint64_t budget;
    unsigned threads;
    uint64_t start;
    uint64_t readSectors;
  } runs[] = {
      {KV::UDIFDecodeAhead::kDefaultBudget, 4, 0, 4096},
      {KV::UDIFDecodeAhead::kDefaultBudget, 1, 0, 1},
      {1, 4, 0, 7},  // a budget below any chunk: one chunk at a time
      {3 * kPiece, 3, kPieceSectors + 17, 300},
      {2 * kPiece, 8, sectors - 5, 2},
  };
  for (const Layout& layout : layouts) {
    udif::BuildOptions options = layout.options;
    options.sector_count = sectors;
    auto image = openImage(udif::make_udif(disk, layout.tables, options));
    ASSERT_TRUE(image->chunksAreDisjoint()) << layout.what;
    for (const Run& run : runs) {
      SCOPED_TRACE(layout.what + ", budget " + std::to_string(run.budget) + ", threads " +
                   std::to_string(run.threads) + ", from " + std::to_string(run.start) + " in reads of " +
                   std::to_string(run.readSectors));
      KV::UDIFDecodeAhead ahead(*image, run.start, sectors - run.start, {run.budget, run.threads});
      EXPECT_TRUE(readToEnd(ahead, run.readSectors) == disk.substr(run.start * 512));
      EXPECT_EQ(ahead.position(), sectors);
    }
  }
}

// Garbage where a chunk's stream should be, or a sector that no chunk holds: what lies before it
// is read, the read that reaches it fails, and so does every read after it.
TEST(UdifDecodeAhead, StopsAtTheFirstSectorThatCannotBeRead) {
  const std::string disk = disk_of("trtrtrtr");
  const uint64_t sectors = disk.size() / 512;
  struct Case {
    std::string what;
    std::vector<udif::TableLayout> tables;
    std::string log;
  } cases[] = {
      {"a zlib chunk that does not decode",
       {table(0, sectors,
              {udif::typed_chunk(udif::kZlib, 5 * kPieceSectors),
               udif::stored_chunk(udif::kZlib, kPieceSectors, std::string(300, 'g')),
               udif::typed_chunk(udif::kZlib, 2 * kPieceSectors)})},
       "[7] Inflate error: -3\n[7] readUDIFSector_: Didn't get data for sector 640\n"},
      {"a sector between two tables", {table(0, 5 * kPieceSectors), table(6 * kPieceSectors, 2 * kPieceSectors)},
       "[7] readUDIFSector_: Can't find sector 640\n"},
  };
  for (const Case& c : cases) {
    udif::BuildOptions options = chunksOf(kPieceSectors);
    options.sector_count = sectors;
    const std::string bytes = udif::make_udif(disk, c.tables, options);
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(c.what + ", threads " + std::to_string(threads));
      auto image = openImage(bytes);
      qmtest::LogCapture log(7);
      {
        KV::UDIFDecodeAhead ahead(*image, 0, sectors, {KV::UDIFDecodeAhead::kDefaultBudget, threads});
        // Reads of 2 pieces: the third read holds the bad piece and fails whole.
        std::string buffer(2 * kPiece, '\0'), read;
        for (int i = 0; i < 2; ++i) {
          ASSERT_EQ(ahead.read(buffer.data(), 2 * kPieceSectors), static_cast<int64_t>(2 * kPieceSectors));
          read += buffer;
        }
        EXPECT_TRUE(read == disk.substr(0, 4 * kPiece));
        EXPECT_EQ(ahead.read(buffer.data(), 2 * kPieceSectors), -1);
        EXPECT_EQ(ahead.read(buffer.data(), 2 * kPieceSectors), -1);
      }
      EXPECT_EQ(log.text(), c.log);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Memory and threads

// Zeros, stored as data (a chunk of zeros compresses to almost nothing, decodes to its size).
class Zeros : public qmtest::ByteSource {
 public:
  explicit Zeros(uint64_t size) : size_(size) {}
  uint64_t size() const override { return size_; }
  void read(uint64_t, char* out, size_t length) const override { std::memset(out, 0, length); }

 private:
  uint64_t size_;
};

// Eight threads could hold eight chunks; the budget lets them hold two chunks of 16 MiB, and
// chunks larger than the budget one at a time.
TEST(UdifDecodeAhead, MemoryStaysWithinTheBudgetWhateverTheChunkSize) {
  qmtest::TempDir dir;
  constexpr uint64_t kBudget = 32 * kMiB;
  constexpr uint64_t kSlack = 8 * kMiB;  // the reader's buffer, thread stacks, decompressor tables
  struct Case {
    uint64_t chunk;
    uint64_t most;
  } cases[] = {{16 * kMiB, kBudget + kSlack}, {64 * kMiB, 64 * kMiB + kSlack}};
  for (const Case& c : cases) {
    SCOPED_TRACE("chunks of " + std::to_string(c.chunk / kMiB) + " MiB");
    const uint64_t size = 4 * c.chunk;
    udif::BuildOptions options = chunksOf(c.chunk / 512);
    options.encoding.zero_type.reset();
    const std::string path = dir.file("zeros.dmg");
    udif::write_udif(Zeros(size), {table(0, size / 512)}, path, options);
    auto image = std::make_shared<KV::DiskImageUDIF>(qmtest::openFile(path));
    std::vector<char> buffer(2 * kMiB);
    const uint64_t growth = qmtest::peak_memory_growth([&] {
      KV::UDIFDecodeAhead ahead(*image, 0, size / 512, {kBudget, 8});
      for (int64_t n; (n = ahead.read(buffer.data(), buffer.size() / 512)) > 0;) {
      }
    });
    EXPECT_LE(growth, c.most);
  }
}

TEST(UdifDecodeAhead, StoppingMidwayEndsEveryThread) {
  const std::string disk = disk_of("tttttttttttttttt");
  auto image = openImage(udif::make_udif(disk, {table(0, disk.size() / 512)}, chunksOf(kPieceSectors)));
  const size_t before = threadCount();
  {
    KV::UDIFDecodeAhead ahead(*image, 0, disk.size() / 512, {2 * kPiece, 4});
    EXPECT_EQ(threadCount(), before + ahead.threads());
    std::string buffer(kPiece, '\0');
    ASSERT_EQ(ahead.read(buffer.data(), kPieceSectors), static_cast<int64_t>(kPieceSectors));
  }
  EXPECT_EQ(threadCount(), before);
}

// ---------------------------------------------------------------------------------------------
// The disk-image stream

// Large reads that follow each other are decoded ahead; a read elsewhere stops that and reads
// what it asks for; a chunk that fails fails the read that holds it, again when read again.
TEST(UdifDecodeAhead, SequentialStreamReadsGoThroughItAndReadTheDisk) {
  std::string disk = disk_of(std::string(48, 't') + std::string(16, 'z') + std::string(32, 'r'));  // 6 MiB
  const uint64_t sectors = disk.size() / 512;
  udif::BuildOptions options = chunksOf(kPieceSectors);
  options.hooks.tables = [](std::vector<udif::BlockTable>& t) {
    // The chunk that holds 5 MiB on stores garbage.
    for (udif::ChunkRecord& c : t[0].chunks)
      if (c.first_sector == 5 * kMiB / 512) c.length = 300;
  };
  const std::string bytes = udif::make_udif(disk, {table(0, sectors)}, options);
  auto image = openImage(bytes);
  auto stream = std::make_shared<KV::ByteStreamDiskImage>(image);
  ASSERT_TRUE(stream->open(KV::ByteStream::kRead));
  const size_t threadsBefore = threadCount();
  qmtest::LogCapture log(7);  // the threads may reach the bad chunk early
  const std::string failed = "[7] readUDIFSector_: Didn't get data for sector 10240\n";
  auto failures = [&] {
    size_t n = 0;
    for (size_t at = 0; (at = log.text().find(failed, at)) != std::string::npos; at += failed.size()) ++n;
    return n;
  };

  std::string buffer(kMiB, '\0');
  std::string read;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(stream->read(buffer.data(), kMiB), static_cast<int64_t>(kMiB));
    read += buffer;
  }
  EXPECT_TRUE(read == disk.substr(0, 2 * kMiB));
  EXPECT_GT(threadCount(), threadsBefore);

  // Elsewhere: a small read, not worth decoding ahead for.
  char sector[512];
  ASSERT_TRUE(stream->seek(100 * 512));
  ASSERT_EQ(stream->read(sector, sizeof sector), 512);
  EXPECT_EQ(std::string(sector, 512), sectors_of(disk, 100, 1));
  EXPECT_EQ(threadCount(), threadsBefore);

  ASSERT_TRUE(stream->seek(3 * kMiB));
  ASSERT_EQ(stream->read(buffer.data(), kMiB), static_cast<int64_t>(kMiB));
  EXPECT_TRUE(buffer == disk.substr(3 * kMiB, kMiB));
  ASSERT_EQ(stream->read(buffer.data(), kMiB), static_cast<int64_t>(kMiB));
  EXPECT_TRUE(buffer == disk.substr(4 * kMiB, kMiB));
  EXPECT_EQ(stream->read(buffer.data(), kMiB), -1);
  const size_t afterFirst = failures();
  EXPECT_GE(afterFirst, 1u);
  ASSERT_TRUE(stream->seek(5 * kMiB));
  EXPECT_EQ(stream->read(buffer.data(), kMiB), -1);
  EXPECT_EQ(failures(), afterFirst + 1);
}

}  // namespace
