// The checksums of UDIF images: the CRC of runs of zeros, the master checksum over the tables'
// checksums, and the tables' checksums checked along a run of sequential reads, whichever way a
// chunk was decoded (into the cache, straight into the reader's buffer, ahead on other threads,
// or before the checks began). Images come from the project's writer, whose checksums 7zz
// verifies; the real images' checksums are checked in udif_fixture_test.cpp. Run under
// ThreadSanitizer by scripts/test.
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "storage/disk_image_udif.h"
#include "storage/udif_checksum.h"
#include "storage/udif_table_checks.h"
#include "tests/storage/udif_read_checks.h"
#include "tests/support/piece_disk.h"
#include "tests/support/udif_damage.h"
#include "tests/support/udif_writer.h"

namespace {

namespace udif = qmtest::udif;
using KV::UDIFCheckOutcome;
using qmtest::disk_of;
using qmtest::kPieceSectors;
using qmtest::openImage;
using qmtest::udifTable;

udif::TableLayout freeTable(uint64_t first, uint64_t count) {
  udif::TableLayout t = udifTable(first, count);
  t.free_space = true;
  return t;
}

// A disk of text, zeros and random bytes, in five tables as an imaging tool lays a partitioned
// disk out: a one-sector map; text and zeros in chunks of every kind; a table that opens with a
// comment, holds a raw chunk and a bzip2 chunk; free space; text and random bytes.
const std::string& mixedDisk() {
  static const std::string disk = disk_of("tzrtzztr");
  return disk;
}
constexpr uint64_t kRawTable = 2;

std::vector<udif::TableLayout> mixedLayout() {
  return {udifTable(0, 1), udifTable(1, 2 * kPieceSectors - 1),
          udifTable(2 * kPieceSectors, 2 * kPieceSectors,
                {udif::comment_entry("+beg"), udif::typed_chunk(udif::kRaw, 100),
                 udif::typed_chunk(udif::kBzip2, 2 * kPieceSectors - 100)}),
          freeTable(4 * kPieceSectors, 2 * kPieceSectors), udifTable(6 * kPieceSectors, 2 * kPieceSectors)};
}

using TablesHook = std::function<void(std::vector<udif::BlockTable>&)>;

udif::BuildOptions mixedOptions(TablesHook tables = {}) {
  udif::BuildOptions options;
  options.encoding.chunk_sectors = 50;
  options.encoding.data_types = {udif::kZlib, udif::kBzip2, udif::kRaw};
  options.hooks.tables = std::move(tables);
  return options;
}

// What a run of checked reads gave.
struct CheckedRun {
  std::string bytes;                    // what the reads gave, up to the failed one
  std::optional<uint64_t> failedAt;     // the first sector of the read that failed
  std::vector<KV::UDIFCheck> results;
  std::optional<size_t> failure;
};

// Reads from sector `first` in reads of `step` sectors (the last one may go past `end`, or stop at
// the disk's end) with the tables checked along [first, end).
CheckedRun readChecked(KV::DiskImageUDIF& image, uint64_t first, uint64_t end, uint64_t step) {
  CheckedRun run;
  image.checkTablesAlong(first, end - first);
  std::string buffer(step * 512, '\0');
  for (uint64_t s = first; s < end;) {
    const int64_t n = image.readSectors(s, step, buffer.data());
    if (n <= 0) {
      run.failedAt = s;
      break;
    }
    run.bytes.append(buffer.data(), static_cast<size_t>(n) * 512);
    s += static_cast<uint64_t>(n);
  }
  run.results = image.tableChecks()->results();
  run.failure = image.tableChecks()->failure();
  return run;
}

std::vector<UDIFCheckOutcome> outcomes(const CheckedRun& run) {
  std::vector<UDIFCheckOutcome> all;
  for (const KV::UDIFCheck& r : run.results) all.push_back(r.outcome);
  return all;
}

// ---------------------------------------------------------------------------------------------
// CRC-32

TEST(UdifChecksum, TheCrcOfZerosIsZlibsOverAsManyZeroBytes) {
  for (uint64_t n : {0ull, 1ull, 511ull, 4096ull, 4097ull, 3 * 4096ull + 5, 1ull << 20, 5 * (1ull << 20) + 123}) {
    const std::string zeros(n, '\0');
    EXPECT_EQ(KV::udifCRC32OfZeros(n), crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(n)))
        << n << " bytes";
  }
}

// ---------------------------------------------------------------------------------------------
// The master checksum

TEST(UdifMasterChecksum, MatchesTheTablesChecksumsInPropertyListOrderOrSaysWhyNot) {
  udif::WrittenImage clean;
  udif::make_udif(mixedDisk(), mixedLayout(), mixedOptions(), &clean);
  ASSERT_EQ(clean.tables[3].checksum, 0u) << "a table of free space only has the checksum of nothing";
  auto trailer = [](std::function<void(udif::Trailer&)> change) {
    return [change](udif::Hooks& h) { h.trailer = [change](udif::Trailer& t, uint64_t) { change(t); }; };
  };
  struct Case {
    const char* what;
    std::function<void(udif::Hooks&)> hook;
    UDIFCheckOutcome outcome;
  } cases[] = {
      {"as the writer made it, free space included", [](udif::Hooks&) {}, UDIFCheckOutcome::matched},
      {"a wrong master checksum", trailer([](udif::Trailer& t) { t.master_checksum ^= 0x80000000u; }),
       UDIFCheckOutcome::mismatched},
      {"a table's checksum changed after the master was taken",
       [](udif::Hooks& h) {
         h.table_bytes = [](size_t i, std::string& bytes) {
           if (i == 4) bytes[udif::mish::kChecksum + 3] ^= 1;
         };
       },
       UDIFCheckOutcome::mismatched},
      {"the tables in another order",
       [](udif::Hooks& h) {
         h.plist = [](qmtest::PlistNode& root) {
           std::vector<qmtest::PlistNode>& blkx = root.find("resource-fork")->find("blkx")->items();
           std::swap(blkx[1], blkx[2]);
         };
       },
       UDIFCheckOutcome::mismatched},
      {"no checksum", trailer([](udif::Trailer& t) { t.master_checksum_type = 0; }), UDIFCheckOutcome::none},
      {"a kind other than CRC-32", trailer([](udif::Trailer& t) { t.master_checksum_type = 7; }),
       UDIFCheckOutcome::unknownKind},
      {"CRC-32 of another size", trailer([](udif::Trailer& t) { t.master_checksum_bits = 64; }),
       UDIFCheckOutcome::unknownKind},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    udif::BuildOptions options = mixedOptions();
    c.hook(options.hooks);
    udif::WrittenImage written;
    auto image = openImage(udif::make_udif(mixedDisk(), mixedLayout(), options, &written));
    const KV::UDIFCheck check = image->checkMasterChecksum();
    EXPECT_EQ(check.outcome, c.outcome);
    EXPECT_EQ(check.stored.value, written.trailer.master_checksum);
    if (c.outcome == UDIFCheckOutcome::matched) {
      EXPECT_EQ(check.actual, clean.trailer.master_checksum);
    }
    if (c.outcome == UDIFCheckOutcome::mismatched) {
      EXPECT_NE(check.actual, check.stored.value);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The tables' checksums along a run of reads

TEST(UdifTableChecks, EveryTableMatchesWhicheverWayTheRunDecodesItsChunks) {
  udif::WrittenImage written;
  const std::string bytes = udif::make_udif(mixedDisk(), mixedLayout(), mixedOptions(), &written);
  const uint64_t sectors = mixedDisk().size() / 512;
  struct Run {
    const char* what;
    uint64_t step;
    bool cachedBefore;  // the second table's first chunk is in the cache before the checks begin
  } runs[] = {
      {"a sector at a time, through the cache", 1, false},
      {"runs of 7 sectors", 7, false},
      {"one read of the whole disk: whole chunks straight into the buffer", sectors, false},
      {"reads long enough to be decoded ahead on other threads", KV::DiskImageUDIF::kSequentialReadBytes / 512, false},
      {"chunks decoded before the checks began", 7, true},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.what);
    auto image = openImage(bytes);
    if (r.cachedBefore) {
      char sector[512];
      ASSERT_TRUE(image->readSector(2, sector, sizeof sector));
    }
    const CheckedRun run = readChecked(*image, 0, sectors, r.step);
    EXPECT_FALSE(run.failedAt);
    EXPECT_TRUE(run.bytes == mixedDisk());
    EXPECT_EQ(run.failure, std::nullopt);
    ASSERT_EQ(run.results.size(), written.tables.size());
    for (size_t t = 0; t < run.results.size(); ++t) {
      EXPECT_EQ(run.results[t].outcome, UDIFCheckOutcome::matched) << "table " << t;
      EXPECT_EQ(run.results[t].actual, written.tables[t].checksum) << "table " << t;
    }
  }
}

TEST(UdifTableChecks, TheReadThatCompletesATableWhoseDataDoesNotGiveItsChecksumFails) {
  udif::WrittenImage clean;
  const std::string cleanBytes = udif::make_udif(mixedDisk(), mixedLayout(), mixedOptions(), &clean);
  const uint64_t sectors = mixedDisk().size() / 512;
  const uint64_t rawTableEnd = 4 * kPieceSectors;
  const uint32_t right = clean.tables[kRawTable].checksum;
  struct Case {
    const char* what;
    std::string bytes;
    uint32_t stored;
    std::optional<uint32_t> actual;  // nullopt: anything but the stored value
    bool readsAsTheDisk;             // what was read before the failed read is the disk's
  } cases[] = {
      {"a wrong checksum in the table",
       udif::make_udif(mixedDisk(), mixedLayout(),
                       mixedOptions([](std::vector<udif::BlockTable>& t) { t[kRawTable].checksum ^= 0x10000; })),
       right ^ 0x10000, right, true},
      {"a byte changed inside a raw chunk",
       [&] {
         std::string damaged = cleanBytes;
         udif::flip_byte(damaged, udif::raw_chunk_byte(clean, 2 * kPieceSectors, 2 * kPieceSectors).value());
         return damaged;
       }(),
       // The changed byte is read like any other: only the table's end shows it.
       right, std::nullopt, false},
  };
  for (const Case& c : cases) {
    for (uint64_t step : {uint64_t{1}, KV::DiskImageUDIF::kSequentialReadBytes / 512}) {
      SCOPED_TRACE(std::string(c.what) + ", reads of " + std::to_string(step) + " sectors");
      auto image = openImage(c.bytes);
      const CheckedRun run = readChecked(*image, 0, sectors, step);
      // The read that holds the table's last sector fails, and nothing after it is read.
      EXPECT_EQ(run.failedAt, step == 1 ? rawTableEnd - 1 : 0);
      ASSERT_TRUE(run.failedAt);
      ASSERT_EQ(run.bytes.size(), *run.failedAt * 512);
      EXPECT_EQ(run.bytes == mixedDisk().substr(0, run.bytes.size()), c.readsAsTheDisk || step != 1);
      EXPECT_EQ(run.failure, kRawTable);
      EXPECT_EQ(outcomes(run), (std::vector<UDIFCheckOutcome>{UDIFCheckOutcome::matched, UDIFCheckOutcome::matched,
                                                               UDIFCheckOutcome::mismatched, UDIFCheckOutcome::notReached,
                                                               UDIFCheckOutcome::notReached}));
      const KV::UDIFCheck& failed = run.results[kRawTable];
      EXPECT_EQ(failed.stored.value, c.stored);
      EXPECT_EQ(failed.actual, c.actual.value_or(failed.actual));
      EXPECT_NE(failed.actual, c.stored);
    }
  }
}

TEST(UdifTableChecks, OnlyTablesThatTheRunReadsWholeAndThatCarryACrcAreChecked) {
  const uint64_t sectors = mixedDisk().size() / 512;
  // Every table's checksum is wrong: only the tables that are checked can fail.
  auto allWrong = [](std::vector<udif::BlockTable>& tables) {
    for (udif::BlockTable& t : tables) t.checksum ^= 1;
  };
  struct Case {
    const char* what;
    std::vector<udif::TableLayout> layout;
    TablesHook tables;
    uint64_t first, end;
    std::vector<UDIFCheckOutcome> outcomes;
  } cases[] = {
      {"a run from sector 1 to the middle of the last table", mixedLayout(),
       [&](std::vector<udif::BlockTable>& t) {
         allWrong(t);
         t[1].checksum ^= 1;  // the one table checked is right
         t[2].checksum_type = 0;
         t[3].checksum_type = 7;
       },
       1, 7 * kPieceSectors,
       {UDIFCheckOutcome::outside, UDIFCheckOutcome::matched, UDIFCheckOutcome::none, UDIFCheckOutcome::unknownKind,
        UDIFCheckOutcome::partlyRead}},
      // Random bytes at sectors 256 to 383 come from the first table; the second never decodes its
      // chunks there.
      {"a table whose sectors another table claims first",
       {udifTable(0, 3 * kPieceSectors), udifTable(2 * kPieceSectors, 2 * kPieceSectors),
        udifTable(4 * kPieceSectors, sectors - 4 * kPieceSectors)},
       [](std::vector<udif::BlockTable>& t) { t[2].checksum ^= 1; }, 0, sectors,
       {UDIFCheckOutcome::matched, UDIFCheckOutcome::notDecoded, UDIFCheckOutcome::mismatched}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto image = openImage(udif::make_udif(mixedDisk(), c.layout, mixedOptions(c.tables)));
    const CheckedRun run = readChecked(*image, c.first, c.end, 7);
    EXPECT_EQ(outcomes(run), c.outcomes);
    const bool fails = std::count(c.outcomes.begin(), c.outcomes.end(), UDIFCheckOutcome::mismatched) > 0;
    EXPECT_EQ(run.failedAt.has_value(), fails);
  }
}

TEST(UdifTableChecks, AReadThatDoesNotContinueTheRunEndsItsChecks) {
  const uint64_t sectors = mixedDisk().size() / 512;
  auto image = openImage(udif::make_udif(
      mixedDisk(), mixedLayout(),
      mixedOptions([](std::vector<udif::BlockTable>& t) { t[kRawTable].checksum ^= 1; })));
  image->checkTablesAlong(0, sectors);
  std::string buffer(sectors * 512, '\0');
  ASSERT_EQ(image->readSectors(0, 100, buffer.data()), 100);
  // Sectors 100 to 199 are never read: the raw table is not known to hold what it says.
  ASSERT_EQ(image->readSectors(200, sectors - 200, buffer.data()), static_cast<int64_t>(sectors - 200));
  const std::vector<KV::UDIFCheck> results = image->tableChecks()->results();
  EXPECT_EQ(results[0].outcome, UDIFCheckOutcome::matched);
  EXPECT_EQ(results[kRawTable].outcome, UDIFCheckOutcome::notReached);
  EXPECT_EQ(image->tableChecks()->failure(), std::nullopt);
}

}  // namespace
