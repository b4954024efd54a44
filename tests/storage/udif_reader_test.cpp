// UDIF images made by the project's writer from disks whose bytes the test knows: every chunk
// type, several tables, table data offsets, gaps, and the malformed trailers, property lists,
// tables and chunks that must give an invalid image or a failed read, never a crash or made-up
// data. 7zz and dmg2img read the well-formed images too.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/byte_stream_disk_image.h"
#include "storage/byte_stream_file.h"
#include "storage/disk_image_udif.h"
#include "storage/partition_maps.h"
#include "tests/storage/udif_read_checks.h"
#include "tests/support/byte_source.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/log_capture.h"
#include "tests/support/memory_byte_stream.h"
#include "tests/support/piece_disk.h"
#include "tests/support/temp_dir.h"
#include "tests/support/udif_chunk_compressor.h"
#include "tests/support/udif_layouts.h"
#include "tests/support/udif_oracles.h"
#include "tests/support/udif_writer.h"

namespace {

namespace udif = qmtest::udif;
using qmtest::disk_of;
using qmtest::kPiece;
using qmtest::kPieceSectors;
using qmtest::openFile;
using qmtest::openImage;
using qmtest::sectors_of;
using qmtest::sevenZipDisk;

// Builds images from disks of known bytes, in memory or in a temporary directory, and compares
// what the reader gives with those bytes. The usual path is a table layout and BuildOptions into
// make_udif or write_udif, with hooks spoiling the result on its way, then openImage or openFile
// to construct the reader, then sector or stream reads. Faults in the trailer, property list or
// tables must throw during construction, while a chunk's stored bytes are judged only when it is
// read. A LogCapture starts before the step it watches, since the exact text shows which check
// refused.
udif::TableLayout table(uint64_t first, uint64_t count, std::vector<udif::ChunkPlan> chunks = {}) {
  return qmtest::udifTable(first, count, std::move(chunks));
}

// One chunk per piece: in a table that starts on a piece boundary, chunks[1] is the second letter
// of the disk_of string. Tests that edit a chunk by its index rely on this.
udif::BuildOptions pieceChunks() {
  udif::BuildOptions options;
  options.encoding.chunk_sectors = kPieceSectors;
  return options;
}


std::shared_ptr<KV::ByteStream> diskStream(std::shared_ptr<KV::DiskImage> image) {
  auto stream = std::make_shared<KV::ByteStreamDiskImage>(std::move(image));
  // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function with a result
  // cannot do.
  EXPECT_TRUE(stream->open(KV::ByteStream::kRead));
  return stream;
}

// ---------------------------------------------------------------------------------------------
// Well-formed images

// Every chunk type in one table, twice over with different encodings around them.
const std::string kAllTypesDisk = "ztrtzrttzr";
// The chunks must add up to the ten pieces of kAllTypesDisk, and the zero and ignored ones must
// fall on its 'z' letters, at pieces 0, 4 and 8, because they store no data. The two-piece zlib
// chunk covers pieces 5 and 6, an 'r' and a 't'. The comment entries between them take up no
// sectors.
std::vector<udif::TableLayout> allTypesLayout() {
  return {table(0, 10 * kPieceSectors,
                {udif::typed_chunk(udif::kZero, kPieceSectors), udif::typed_chunk(udif::kZlib, kPieceSectors),
                 udif::typed_chunk(udif::kRaw, kPieceSectors), udif::comment_entry("+beg"),
                 udif::typed_chunk(udif::kBzip2, kPieceSectors), udif::typed_chunk(udif::kIgnored, kPieceSectors),
                 udif::typed_chunk(udif::kZlib, 2 * kPieceSectors), udif::typed_chunk(udif::kBzip2, kPieceSectors),
                 udif::comment_entry("+end"), udif::typed_chunk(udif::kZero, kPieceSectors),
                 udif::typed_chunk(udif::kRaw, kPieceSectors)})};
}

TEST(UdifReader, EveryChunkTypeReadsAsTheDiskAndAsBothOracles) {
  QM_REQUIRE_PROGRAM("7zz");
  QM_REQUIRE_PROGRAM("dmg2img");
  qmtest::TempDir dir;
  const std::string disk = disk_of(kAllTypesDisk);
  const std::string path = dir.file("all.dmg");
  const udif::WrittenImage written = udif::write_udif(qmtest::MemorySource(disk), allTypesLayout(), path);
  // The outside programs read the file first, so an image that the writer got wrong shows up here
  // and not just as a reader failure.
  EXPECT_TRUE(qmtest::seven_zip_check(path).ok);
  EXPECT_TRUE(sevenZipDisk(path) == disk);
  const qmtest::OracleResult other = qmtest::dmg2img_disk(path, dir.path());
  EXPECT_TRUE(other.ok && other.bytes == disk) << other.messages;

  auto image = std::make_shared<KV::DiskImageUDIF>(openFile(path));
  // The size of the file as stored, not of the disk it describes, which is 10 * 65536 = 655360
  // bytes and is checked through numSectors in expectEverySector.
  EXPECT_EQ(image->imageSize(), written.file_size);
  EXPECT_EQ(image->tables().size(), 1u);
  qmtest::expectEverySector(*image, disk);
  qmtest::expectStreamReads(*diskStream(image), disk);
}

TEST(UdifReader, SeveralTablesAndChunkLengthsReadAsTheDisk) {
  QM_REQUIRE_PROGRAM("7zz");
  const std::string disk = disk_of("trztrrtzzttr");
  struct Case {
    std::string what;
    std::vector<udif::TableLayout> tables;
    udif::BuildOptions options;
  } cases[] = {
      {"three tables, cut at odd sectors", {table(0, 1), table(1, 3 * kPieceSectors - 1), table(3 * kPieceSectors, 9 * kPieceSectors)},
       pieceChunks()},
      {"chunks of 1 sector", {table(0, 2 * kPieceSectors)}, [] {
         udif::BuildOptions o;
         // Two pieces make 256 chunks of 512 bytes, so each sector read has to find a different
         // chunk.
         o.encoding.chunk_sectors = 1;
         return o;
       }()},
      {"chunks of 1000 sectors, bzip2", {table(0, 12 * kPieceSectors)}, [] {
         udif::BuildOptions o;
         // The disk's 1536 sectors split into chunks of 1000 and 536, so a chunk boundary falls
         // inside a piece and data and zeros share a chunk.
         o.encoding.chunk_sectors = 1000;
         o.encoding.data_types = {udif::kBzip2, udif::kZlib, udif::kRaw};
         return o;
       }()},
      {"free space as ignored chunks", {[] {
         udif::TableLayout t = table(0, 12 * kPieceSectors);
         t.free_space = true;
         return t;
       }()},
       pieceChunks()},
  };
  qmtest::TempDir dir;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The end of the last table is the end of the disk, which holds because the cases list their
    // tables in ascending order. For the one-sector chunks this gives 256 sectors, so only the
    // first two pieces of the disk are used.
    const uint64_t sectors = c.tables.back().first_sector + c.tables.back().sector_count;
    const std::string covered = disk.substr(0, sectors * 512);
    c.options.sector_count = sectors;
    const std::string bytes = udif::make_udif(covered, c.tables, c.options);
    // The image is what the reader must read because an independent reader reads it so.
    const std::string path = dir.file("tables.dmg");
    qmtest::write_file(path, bytes);
    EXPECT_TRUE(sevenZipDisk(path) == covered);
    // The reader gets the same bytes from memory; the file is there for 7zz, which needs a path.
    auto image = openImage(bytes);
    EXPECT_EQ(image->tables().size(), c.tables.size()) << c.what;
    qmtest::expectEverySector(*image, covered);
    qmtest::expectStreamReads(*diskStream(image), covered);
  }
}

// With relative offsets a table's chunk offsets count from its data offset; dmg2img ignores that
// field, so 7zz is the only oracle here.
TEST(UdifReader, TableDataOffsetIsAddedToEveryChunkOffset) {
  QM_REQUIRE_PROGRAM("7zz");
  qmtest::TempDir dir;
  const std::string disk = disk_of("trtrzttr");
  std::vector<udif::TableLayout> tables = {table(0, 3 * kPieceSectors), table(3 * kPieceSectors, 5 * kPieceSectors)};
  for (udif::TableLayout& t : tables) t.relative_offsets = true;
  const std::string path = dir.file("relative.dmg");
  const udif::WrittenImage written = udif::write_udif(qmtest::MemorySource(disk), tables, path, pieceChunks());
  // Guards the test itself: with a data offset of 0 in the second table, a reader that ignored the
  // field would pass too.
  ASSERT_NE(written.tables[1].data_offset, 0u);
  EXPECT_TRUE(sevenZipDisk(path) == disk);
  auto image = std::make_shared<KV::DiskImageUDIF>(openFile(path));
  qmtest::expectEverySector(*image, disk);
}

// The clone step's road: the image's disk, its partition map, the partition as a window.
TEST(UdifReader, PartitionsOfAnImagedGptDiskReadAsOnTheRawDisk) {
  QM_REQUIRE_PROGRAM("sgdisk");
  qmtest::TempDir dir;
  const std::string raw = dir.file("disk.raw");
  // The pieces are written before sgdisk runs, so the partitions hold recognisable data and the
  // partition maps are laid over it.
  qmtest::write_file(raw, disk_of("zztrtrzzrttrtzzz"));
  qmtest::CommandResult r = qmtest::run({"sgdisk", "-o", "-n", "1:40:+300K", "-t", "1:af00", "-c", "1:Mac OS Base System",
                                         "-n", "2:0:+200K", "-t", "2:0700", raw});
  ASSERT_EQ(r.status, 0) << r.err;
  // Read back after partitioning, because the expected bytes must include what sgdisk wrote and
  // not only the pieces.
  const std::string disk = qmtest::read_file(raw);
  qmtest::FileSource source(raw);
  auto layout = udif::partition_layout(source);
  ASSERT_TRUE(layout.has_value());
  const std::string path = dir.file("disk.dmg");
  udif::write_udif(source, *layout, path);

  auto image = std::make_shared<KV::DiskImageUDIF>(openFile(path));
  // Makes sure the layout was split into several tables, so that reading a partition also tests
  // the choice of table.
  EXPECT_GT(image->tables().size(), 3u);
  auto stream = diskStream(image);
  GPTPartitionMap map(stream);
  ASSERT_TRUE(map.valid);
  ASSERT_EQ(map.primary.size(), 2u);
  EXPECT_EQ(map.primary[0].name, "Mac OS Base System");
  // The type GUID that sgdisk writes for its code af00.
  EXPECT_EQ(map.primary[0].typeGUID, KV::parse_uuid("48465300-0000-11AA-AA11-00306543ECAC"));
  for (const GPTPartition& p : map.primary) {
    // lastLBA is the partition's last sector, not the one after it, hence the + 1: sectors 40 to
    // 49 would be 10 sectors.
    const uint64_t offset = p.firstLBA * 512, length = (p.lastLBA - p.firstLBA + 1) * 512;
    auto partition = KV::openPartition(stream, {offset, length});
    // Asks for 1000 bytes more than the partition has. The window must stop at its own end and
    // return exactly length, although the disk goes on behind it.
    std::string bytes(length + 1000, '\0');
    ASSERT_EQ(partition->read(bytes.data(), bytes.size()), static_cast<int64_t>(length)) << p.name;
    bytes.resize(length);
    EXPECT_TRUE(bytes == disk.substr(offset, length)) << p.name;
  }
}

TEST(UdifReader, SequentialReadsDecodeEachChunkOnce) {
  const std::string disk = disk_of("tzt");
  std::shared_ptr<qmtest::MemoryByteStream> file;
  auto image = openImage(udif::make_udif(disk, {table(0, 3 * kPieceSectors)}, pieceChunks()), &file);
  char sector[512];
  // Counts the reads of the image file that one sector costs. Since a compressed chunk has to be
  // fetched before it can be decoded, a count of 0 means the sector came from a chunk already
  // decoded or from one that needs no data.
  auto readsFor = [&](uint64_t s) {
    const size_t before = file->reads.size();
    EXPECT_TRUE(image->readSector(s, sector, sizeof sector)) << s;
    EXPECT_EQ(std::string(sector, 512), sectors_of(disk, s, 1)) << s;
    return file->reads.size() - before;
  };
  EXPECT_GT(readsFor(0), 0u);  // decodes the first zlib chunk
  EXPECT_EQ(readsFor(1), 0u);
  EXPECT_EQ(readsFor(kPieceSectors + 5), 0u);  // zero chunk: no decode...
  EXPECT_EQ(readsFor(2), 0u);                  // ...and the cached chunk is still there
  EXPECT_EQ(readsFor(kPieceSectors - 1), 0u);
  EXPECT_GT(readsFor(2 * kPieceSectors), 0u);  // the next zlib chunk
  EXPECT_GT(readsFor(3), 0u);                  // the first one again

  // A read of a whole chunk decodes it into the caller's buffer and leaves the cache alone.
  std::string whole(kPiece, '\0');
  // At this point the cache holds the first chunk, put there by the read of sector 3, so the third
  // chunk has to be fetched from the file again.
  const size_t before = file->reads.size();
  EXPECT_EQ(image->readSectors(2 * kPieceSectors, kPieceSectors, whole.data()), static_cast<int64_t>(kPieceSectors));
  EXPECT_GT(file->reads.size(), before);
  EXPECT_TRUE(whole == sectors_of(disk, 2 * kPieceSectors, kPieceSectors));
  // Sector 4 lies in the first chunk; a count of 0 shows that the whole-chunk read did not replace
  // it in the cache.
  EXPECT_EQ(readsFor(4), 0u);
}

// ---------------------------------------------------------------------------------------------
// Sectors that no chunk holds

TEST(UdifReader, SectorsInGapsCannotBeRead) {
  const std::string disk = disk_of("trtrtrtr");
  struct Case {
    std::string what;
    std::vector<udif::TableLayout> tables;
    std::function<void(std::vector<udif::BlockTable>&)> change;
    uint64_t missing;      // a sector that cannot be read
    uint64_t readable;     // and one that can
  } cases[] = {
      {"between two tables", {table(0, kPieceSectors), table(3 * kPieceSectors, 5 * kPieceSectors)}, nullptr,
       2 * kPieceSectors, 3 * kPieceSectors},
      {"inside a table, between its chunks", {table(0, 8 * kPieceSectors)},
       [](std::vector<udif::BlockTable>& t) {
         // Moves the chunk's start from sector 128 to 138 and shortens it by as much, so its end
         // stays at 256 and the next chunk still joins on. Sectors 128 to 137 then belong to the
         // table but to no chunk, and 131 is the one tried.
         t[0].chunks[1].first_sector += 10;
         t[0].chunks[1].sector_count -= 10;
       },
       kPieceSectors + 3, 2 * kPieceSectors},
      {"past every table, below the trailer's count", {table(0, 6 * kPieceSectors)}, nullptr, 7 * kPieceSectors,
       5 * kPieceSectors},
      // The first table that holds a sector is the only one searched: table 0 claims the second
      // piece without a chunk for it, table 1 holds it.
      {"only the first table holding it is searched", {table(0, kPieceSectors), table(kPieceSectors, 7 * kPieceSectors)},
       [](std::vector<udif::BlockTable>& t) { t[0].sector_count = 2 * kPieceSectors; }, kPieceSectors + 1,
       2 * kPieceSectors},
  };
  for (const Case& c : cases) {
    udif::BuildOptions options = pieceChunks();
    // The trailer counts 1024 sectors in each case. Sector 896 of the third case is therefore
    // within the disk, though its table ends at 768, and it fails the search for a chunk and not
    // the earlier range check.
    options.sector_count = 8 * kPieceSectors;
    // An empty function, from the cases with nullptr, is the same as leaving the hook unset.
    options.hooks.tables = c.change;
    auto image = openImage(udif::make_udif(disk, c.tables, options));
    char sector[512];
    qmtest::LogCapture log(7);
    EXPECT_FALSE(image->readSector(c.missing, sector, sizeof sector)) << c.what;
    EXPECT_EQ(log.text(), "[7] readUDIFSector_: Can't find sector " + std::to_string(c.missing) + "\n") << c.what;
    // A failed lookup must leave the image usable: a sector that has a chunk still reads correctly
    // right after it.
    ASSERT_TRUE(image->readSector(c.readable, sector, sizeof sector)) << c.what;
    EXPECT_EQ(std::string(sector, 512), sectors_of(disk, c.readable, 1)) << c.what;
    // A stream read over the gap fails rather than inventing bytes.
    auto stream = diskStream(image);
    std::string buffer(kPiece, '\0');
    // Rounds the missing sector down to a multiple of four, so 131 starts at 128. The read of 128
    // sectors that follows still covers the missing one.
    ASSERT_TRUE(stream->seek(c.missing * 512 - 512 * (c.missing % 4)));
    EXPECT_EQ(stream->read(buffer.data(), buffer.size()), -1) << c.what;
  }
}

TEST(UdifReader, ReadSectorRefusesBadArguments) {
  auto image = openImage(udif::make_udif(disk_of("t"), {table(0, kPieceSectors)}));
  // Really 1024 bytes long, so the second call stays within the buffer and is refused because its
  // length is not that of one sector. The third call asks for sector 128, the first one outside a
  // disk of sectors 0 to 127.
  char sector[1024];
  qmtest::LogCapture log(7);
  EXPECT_FALSE(image->readSector(0, nullptr, 512));
  EXPECT_FALSE(image->readSector(0, sector, 1024));
  EXPECT_FALSE(image->readSector(kPieceSectors, sector, 512));
  EXPECT_EQ(log.text(),
            "[7] readSector: Invalid input (sector=0)\n"
            "[7] readSector: Invalid input (sector=0)\n"
            "[7] readSector: Invalid sector 128 (numSectors=128)\n");
}

// ---------------------------------------------------------------------------------------------
// Malformed images

qmtest::PlistNode& firstEntry(qmtest::PlistNode& root) { return root.find("resource-fork")->find("blkx")->items().at(0); }

// One way to spoil a good image. The hooks on structures change single values, while those on
// bytes and XML can produce lengths and text that no field could express. An empty log means that
// the refusal must say nothing at that level.
struct MalformedCase {
  std::string what;
  std::function<void(udif::Hooks&)> hook;
  std::string log = "";  // what the refusal logs at level 2
};

// Each case starts from the same valid four-piece image and changes a single aspect, so the
// exception can be put down to that change. Limits are tried at their edge where possible:
// UINT64_MAX / 512 + 1 is 2^55 sectors, the first count whose size in bytes, 2^64, no longer fits
// 64 bits.
TEST(UdifReader, MalformedImagesAreInvalid) {
  const std::string disk = disk_of("trzt");
  using Trailer = udif::Trailer;
  const MalformedCase cases[] = {
      // Trailer.
      {"signature", [](udif::Hooks& h) { h.trailer = [](Trailer& t, uint64_t) { t.signature = "kolx"; }; }},
      {"version 3", [](udif::Hooks& h) { h.trailer = [](Trailer& t, uint64_t) { t.version = 3; }; }},
      {"header size 511", [](udif::Hooks& h) { h.trailer = [](Trailer& t, uint64_t) { t.header_size = 511; }; }},
      {"XML offset 0", [](udif::Hooks& h) { h.trailer = [](Trailer& t, uint64_t) { t.xml_offset = 0; }; }},
      {"XML length 0", [](udif::Hooks& h) { h.trailer = [](Trailer& t, uint64_t) { t.xml_length = 0; }; }},
      {"sector count 0", [](udif::Hooks& h) { h.trailer = [](Trailer& t, uint64_t) { t.sector_count = 0; }; }},
      {"XML past the file's end",
       [](udif::Hooks& h) { h.trailer = [](Trailer& t, uint64_t size) { t.xml_offset = size - 10; }; }},
      {"XML longer than the file",
       [](udif::Hooks& h) { h.trailer = [](Trailer& t, uint64_t size) { t.xml_length = size + 1; }; }},
      {"XML length of 2^63",
       [](udif::Hooks& h) { h.trailer = [](Trailer& t, uint64_t) { t.xml_length = 1ull << 63; }; }},
      {"XML offset and length that wrap",
       [](udif::Hooks& h) {
         h.trailer = [](Trailer& t, uint64_t) {
           // The sum of this offset and the length is 2^64 + 899, which wraps to 899. A check that
           // merely added the two and compared with the file size could take that for a place
           // inside the file.
           t.xml_offset = UINT64_MAX - 100;
           t.xml_length = 1000;
         };
       }},
      {"more sectors than bytes can count",
       [](udif::Hooks& h) { h.trailer = [](Trailer& t, uint64_t) { t.sector_count = UINT64_MAX / 512 + 1; }; }},
      {"trailer cut short", [](udif::Hooks& h) { h.trailer_bytes = [](std::string& b) { b.resize(300); }; }},
      // Property list.
      {"not XML", [](udif::Hooks& h) { h.xml = [](std::string& x) { x = "not xml"; }; }},
      {"XML cut short", [](udif::Hooks& h) { h.xml = [](std::string& x) { x.resize(x.size() / 2); }; }},
      {"no resource-fork", [](udif::Hooks& h) { h.plist = [](qmtest::PlistNode& r) { r.erase("resource-fork"); }; }},
      {"resource-fork a string",
       [](udif::Hooks& h) { h.plist = [](qmtest::PlistNode& r) { r.set("resource-fork", qmtest::PlistNode::string("x")); }; }},
      {"no blkx", [](udif::Hooks& h) { h.plist = [](qmtest::PlistNode& r) { r.find("resource-fork")->erase("blkx"); }; }},
      {"blkx a dictionary",
       [](udif::Hooks& h) {
         // The right key with the wrong type. An empty array in the same place is valid and opens,
         // as EmptyAndZeroChunksOfAnySizeOpen shows.
         h.plist = [](qmtest::PlistNode& r) { r.find("resource-fork")->set("blkx", qmtest::PlistNode::dict()); };
       }},
      {"blkx entry not a dictionary",
       [](udif::Hooks& h) {
         // The string is added after the good entry, so one bad entry is enough to refuse the
         // whole image.
         h.plist = [](qmtest::PlistNode& r) { r.find("resource-fork")->find("blkx")->push(qmtest::PlistNode::string("x")); };
       }},
      {"no Data", [](udif::Hooks& h) { h.plist = [](qmtest::PlistNode& r) { firstEntry(r).erase("Data"); }; }},
      {"Data a string",
       [](udif::Hooks& h) { h.plist = [](qmtest::PlistNode& r) { firstEntry(r).set("Data", qmtest::PlistNode::string("bWlzaA==")); }; }},
      {"Data not base64",
       [](udif::Hooks& h) {
         // Given as raw XML so that the text reaches the reader as it stands; '@' is not in the
         // base64 alphabet.
         h.plist = [](qmtest::PlistNode& r) { firstEntry(r).set("Data", qmtest::PlistNode::raw("<data>@@@</data>")); };
       }},
      // Block table.
      {"table of 203 bytes", [](udif::Hooks& h) { h.table_bytes = [](size_t, std::string& b) { b.resize(203); }; }},
      {"table signature", [](udif::Hooks& h) { h.table_bytes = [](size_t, std::string& b) { b[0] = 'M'; }; }},
      {"table longer than its chunks", [](udif::Hooks& h) { h.table_bytes = [](size_t, std::string& b) { b += "x"; }; }},
      {"chunk count of 3 more",
       [](udif::Hooks& h) { h.tables = [](std::vector<udif::BlockTable>& t) { t[0].chunk_count = t[0].chunks.size() + 3; }; }},
      {"chunk count of 2^32 - 1",
       [](udif::Hooks& h) { h.tables = [](std::vector<udif::BlockTable>& t) { t[0].chunk_count = 0xFFFFFFFF; }; }},
      // Chunk types.
      {"ADC chunk", [](udif::Hooks& h) { h.tables = [](std::vector<udif::BlockTable>& t) { t[0].chunks[1].type = udif::kAdc; }; },
       "[2] UDIF: ADC compression images not supported\n"},
      {"LZFSE chunk",
       [](udif::Hooks& h) { h.tables = [](std::vector<udif::BlockTable>& t) { t[0].chunks[1].type = udif::kLzfse; }; },
       "[2] UDIF: LZFSE compression images not supported\n"},
      {"chunk of type 0x80000008",
       [](udif::Hooks& h) { h.tables = [](std::vector<udif::BlockTable>& t) { t[0].chunks[1].type = 0x80000008; }; },
       "[2] UDIF: Unknown type 0x80000008\n"},
      {"chunk of type 3", [](udif::Hooks& h) { h.tables = [](std::vector<udif::BlockTable>& t) { t[0].chunks[1].type = 3; }; },
       "[2] UDIF: Unknown type 0x00000003\n"},
      // Chunks too large to hold: 64 MiB is the most a chunk may decode to.
      {"zlib chunk of 64 MiB + 1 sector",
       [](udif::Hooks& h) { h.tables = [](std::vector<udif::BlockTable>& t) { t[0].chunks[0].sector_count = 131073; }; },
       "[2] UDIF: Chunk of 131073 sectors too large\n"},
      {"raw chunk of 2^23 sectors",
       [](udif::Hooks& h) {
         h.tables = [](std::vector<udif::BlockTable>& t) {
           t[0].chunks[0].type = udif::kRaw;
           // 2^23 sectors are 2^32 bytes, a size that becomes 0 when cut to 32 bits. The case
           // before this one sits right at the limit: 131072 sectors are exactly 64 MiB, and
           // 131073 is the first count refused.
           t[0].chunks[0].sector_count = 0x800000;
         };
       },
       "[2] UDIF: Chunk of 8388608 sectors too large\n"},
      {"bzip2 chunk of 2^64 - 1 sectors",
       [](udif::Hooks& h) {
         h.tables = [](std::vector<udif::BlockTable>& t) {
           t[0].chunks[0].type = udif::kBzip2;
           // Multiplied by 512 this does not fit 64 bits, so the limit has to be applied without
           // relying on that product.
           t[0].chunks[0].sector_count = UINT64_MAX;
         };
       },
       "[2] UDIF: Chunk of 18446744073709551615 sectors too large\n"},
  };
  for (const MalformedCase& c : cases) {
    udif::BuildOptions options = pieceChunks();
    c.hook(options.hooks);
    const std::string bytes = udif::make_udif(disk, {table(0, 4 * kPieceSectors)}, options);
    qmtest::LogCapture log(2);
    try {
      // The result is dropped because construction alone must throw; no sector is ever asked for.
      openImage(bytes);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::invalid_argument& e) {
      // The text is the same whatever the fault, so only the log compared below separates the
      // refusals of chunk types and sizes from each other.
      EXPECT_STREQ(e.what(), "invalid disk image") << c.what;
    }
    EXPECT_EQ(log.text(), c.log) << c.what;
  }

  // Files too short to hold a trailer.
  for (size_t size : {0, 1, 511}) {
    EXPECT_THROW(openImage(std::string(size, 'k')), std::invalid_argument) << size;
  }
}

// The property list's place is checked against the file before anything is allocated or read
// for it: only the trailer is read.
TEST(UdifReader, PropertyListOutsideTheFileIsNeverRead) {
  // 2^62 is still positive as a signed 64-bit number while UINT64_MAX turns into -1, so both a
  // huge and a seemingly negative length are tried.
  for (uint64_t length : {uint64_t{1} << 62, UINT64_MAX}) {
    udif::BuildOptions options;
    options.hooks.trailer = [length](udif::Trailer& t, uint64_t) { t.xml_length = length; };
    std::shared_ptr<qmtest::MemoryByteStream> file;
    EXPECT_THROW(openImage(udif::make_udif(disk_of("t"), {table(0, kPieceSectors)}, options), &file),
                 std::invalid_argument);
    // openImage hands out the stream before it constructs the image, which is why the recorded
    // reads can be inspected although the constructor threw.
    ASSERT_TRUE(file);
    EXPECT_EQ(file->reads.size(), 1u) << length;
  }
}

TEST(UdifReader, EmptyAndZeroChunksOfAnySizeOpen) {
  // No tables: the image opens, and no sector can be read.
  udif::BuildOptions empty;
  // With 8 sectors in the trailer, sector 0 is within the disk, so the read below gets as far as
  // the search for a table and logs "Can't find" and not "Invalid sector".
  empty.sector_count = 8;
  empty.hooks.plist = [](qmtest::PlistNode& r) { r.find("resource-fork")->set("blkx", qmtest::PlistNode::array()); };
  auto image = openImage(udif::make_udif(disk_of("t"), {table(0, kPieceSectors)}, empty));
  EXPECT_TRUE(image->tables().empty());
  char sector[512];
  qmtest::LogCapture log(7);
  EXPECT_FALSE(image->readSector(0, sector, sizeof sector));
  EXPECT_EQ(log.text(), "[7] readUDIFSector_: Can't find sector 0\n");

  // Zero and free chunks are never decoded: any number of sectors is fine.
  for (uint32_t type : {udif::kZero, udif::kIgnored}) {
    udif::BuildOptions huge = pieceChunks();
    // 2^40 sectors are 2^49 bytes, or 512 TiB: any attempt to hold or fill the whole chunk would
    // fail.
    huge.sector_count = 1ull << 40;
    huge.hooks.tables = [type](std::vector<udif::BlockTable>& t) {
      t[0].sector_count = 1ull << 40;
      t[0].chunks[1].type = type;
      // The first chunk keeps its 128 sectors and this one takes all the rest, so together they
      // fill the enlarged table exactly and the last sector of the disk lies in it.
      t[0].chunks[1].sector_count = (1ull << 40) - kPieceSectors;
      t[0].chunks.resize(2);
    };
    auto big = openImage(udif::make_udif(disk_of("tz"), {table(0, 2 * kPieceSectors)}, huge));
    EXPECT_EQ(big->numSectors(), 1ull << 40);
    ASSERT_TRUE(big->readSector((1ull << 40) - 1, sector, sizeof sector));
    EXPECT_EQ(std::string(sector, 512), std::string(512, '\0'));
    // The zlib chunk beside the huge one must still decode; the size of a neighbour has no bearing
    // on it.
    ASSERT_TRUE(big->readSector(0, sector, sizeof sector));
    EXPECT_EQ(std::string(sector, 512), sectors_of(disk_of("t"), 0, 1));
  }
}

// ---------------------------------------------------------------------------------------------
// Chunks whose stored bytes do not decode to exactly their sectors

// The stream that a chunk of `type` stores for `bytes`.
std::string compressed(uint32_t type, const std::string& bytes) {
  std::string scratch;
  udif::ChunkCompressor compressor(type, type == udif::kZlib ? 6 : 9, scratch);
  compressor.feed(bytes, true);
  // Copied into a string of its own, because the compressor and its scratch space end with this
  // call.
  return std::string(compressor.output());
}
std::string zlibOf(const std::string& bytes) { return compressed(udif::kZlib, bytes); }
std::string bzip2Of(const std::string& bytes) { return compressed(udif::kBzip2, bytes); }

TEST(UdifReader, ChunksThatDoNotDecodeToTheirSectorsFailToRead) {
  const std::string disk = disk_of("tt");
  const std::string first = disk.substr(0, kPiece);
  struct Case {
    std::string what;
    uint32_t type;
    std::string stored;
    // The numbers are the libraries' own codes. From zlib, -5 is Z_BUF_ERROR, here because the
    // output has no room for the extra bytes, and -3 is Z_DATA_ERROR. From bzip2, -5 is
    // BZ_DATA_ERROR_MAGIC: the data does not begin as a bzip2 stream does.
    std::string log;  // the decoder's own line, before "Didn't get data"
  } cases[] = {
      {"short raw chunk", udif::kRaw, first.substr(0, 1000), "[7] Raw chunk of 1000 bytes for 65536 bytes of sectors\n"},
      {"empty raw chunk", udif::kRaw, "", "[7] Raw chunk of 0 bytes for 65536 bytes of sectors\n"},
      {"long raw chunk", udif::kRaw, first + "x", "[7] Raw chunk of 65537 bytes for 65536 bytes of sectors\n"},
      {"zlib stream cut short", udif::kZlib, zlibOf(first).substr(0, 100), "[7] Zlib stream ended incomplete\n"},
      {"empty zlib chunk", udif::kZlib, "", "[7] Zlib stream ended incomplete\n"},
      {"zlib stream of half the sectors", udif::kZlib, zlibOf(first.substr(0, kPiece / 2)),
       "[7] Chunk decoded to 32768 of 65536 bytes\n"},
      {"zlib stream of more than the sectors", udif::kZlib, zlibOf(first + "more"), "[7] Inflate error: -5\n"},
      {"zlib garbage", udif::kZlib, std::string(300, 'g'), "[7] Inflate error: -3\n"},
      {"zlib stream whose checksum is wrong", udif::kZlib,
       [&] {
         std::string stream = zlibOf(first);
         // A zlib stream ends with the Adler-32 checksum of its data. Flipping a bit of the last
         // byte leaves the compressed data intact, so all 65536 bytes inflate and only the final
         // comparison fails.
         stream.back() ^= 1;
         return stream;
       }(),
       "[7] Inflate error: -3\n"},
      {"bzip2 stream cut short", udif::kBzip2, bzip2Of(first).substr(0, 100), "[7] BZlib stream ended incomplete\n"},
      {"bzip2 stream of half the sectors", udif::kBzip2, bzip2Of(first.substr(0, kPiece / 2)),
       "[7] Chunk decoded to 32768 of 65536 bytes\n"},
      {"bzip2 stream of more than the sectors", udif::kBzip2, bzip2Of(first + "more"),
       "[7] Chunk decodes to more than 65536 bytes\n"},
      {"bzip2 garbage", udif::kBzip2, std::string(300, 'g'), "[7] bzDecompress error: -5\n"},
  };
  for (const Case& c : cases) {
    const std::string bytes =
        udif::make_udif(disk, {table(0, 2 * kPieceSectors, {udif::stored_chunk(c.type, kPieceSectors, c.stored),
                                                             udif::typed_chunk(udif::kZlib, kPieceSectors)})});
    auto image = openImage(bytes);
    char sector[512];
    for (int attempt = 0; attempt < 2; ++attempt) {  // a failed chunk is never remembered as decoded
      qmtest::LogCapture log(7);
      EXPECT_FALSE(image->readSector(1, sector, sizeof sector)) << c.what;
      EXPECT_EQ(log.text(), c.log + "[7] readUDIFSector_: Didn't get data for sector 1\n") << c.what;
    }
    // The good chunk after the bad one still reads: a failure belongs to its chunk and not to the
    // image.
    ASSERT_TRUE(image->readSector(kPieceSectors, sector, sizeof sector)) << c.what;
    EXPECT_EQ(std::string(sector, 512), sectors_of(disk, kPieceSectors, 1)) << c.what;
    // The second chunk has just been decoded successfully. Its bytes must not be handed out for
    // the first, which has to fail a third time.
    EXPECT_FALSE(image->readSector(0, sector, sizeof sector)) << c.what;
    std::string whole(2 * kPiece, '\0');  // the chunk read whole, as the clone step reads
    // The range takes in the good chunk as well, yet the result is -1 and not a partial count,
    // since the very first chunk fails.
    EXPECT_EQ(image->readSectors(0, 2 * kPieceSectors, whole.data()), -1) << c.what;
  }
}

// Bytes stored after the end of a compressed stream are not the stream's: more of them than
// decoding could ever use are only checked to be in the file, never held in memory.
TEST(UdifReader, BytesAfterACompressedStreamAreIgnored) {
  const std::string disk = disk_of("tt");
  const std::string first = disk.substr(0, kPiece);
  for (uint32_t type : {udif::kZlib, udif::kBzip2}) {
    // The surplus is 3 * 65536 = 196608 bytes, three times what the chunk decodes to. Only
    // compressed chunks allow this, because their stream marks its own end; a raw chunk with a
    // single byte too many is refused.
    const std::string bytes = udif::make_udif(
        disk, {table(0, 2 * kPieceSectors, {udif::stored_chunk(type, kPieceSectors, compressed(type, first) + std::string(kPiece * 3, 'x')),
                                            udif::typed_chunk(udif::kZlib, kPieceSectors)})});
    auto image = openImage(bytes);
    std::string whole(2 * kPiece, '\0');
    EXPECT_EQ(image->readSectors(0, 2 * kPieceSectors, whole.data()), static_cast<int64_t>(2 * kPieceSectors)) << type;
    EXPECT_TRUE(whole == disk) << type;
  }
}

TEST(UdifReader, ChunksStoredOutsideTheFileFailToRead) {
  const std::string disk = disk_of("tt");
  struct Case {
    std::string what;
    std::function<void(udif::BlockTable&)> change;
    std::string log;
  } cases[] = {
      {"offset past the file's end", [](udif::BlockTable& t) { t.chunks[0].offset = 1ull << 40; },
       "[7] Can't seek for data\n"},
      {"data offset and offset that wrap",
       [](udif::BlockTable& t) {
         // This data offset plus the chunk's 100 is 2^64 + 89 and wraps to 89, which is a place
         // inside the file. Without a check for the overflow, the reader would return unrelated
         // bytes as the sectors.
         t.data_offset = UINT64_MAX - 10;
         t.chunks[0].offset = 100;
       },
       "[7] Can't seek for data\n"},
      {"length past the file's end", [](udif::BlockTable& t) { t.chunks[0].length = 1ull << 40; },
       "[7] Raw chunk of 1099511627776 bytes for 65536 bytes of sectors\n"},
      {"compressed length past the file's end",
       [](udif::BlockTable& t) {
         // The test reads sector 0, which the raw chunk holds at first. Swapping the two records
         // and then their first sectors back puts the zlib chunk over sectors 0 to 127 and the raw
         // one over 128 to 255. The expected message names 65536 bytes, so the stored length of
         // 2^40 is not used as the size of a read.
         t.chunks[1].length = 1ull << 40;
         std::swap(t.chunks[0], t.chunks[1]);
         std::swap(t.chunks[0].first_sector, t.chunks[1].first_sector);
       },
       "[7] Can't read 65536 bytes\n"},
  };
  for (const Case& c : cases) {
    udif::BuildOptions options;
    // Captures the case by reference, which is fine because make_udif runs the hook within the
    // same round of the loop.
    options.hooks.tables = [&](std::vector<udif::BlockTable>& t) { c.change(t[0]); };
    const std::string bytes = udif::make_udif(
        disk, {table(0, 2 * kPieceSectors, {udif::typed_chunk(udif::kRaw, kPieceSectors), udif::typed_chunk(udif::kZlib, kPieceSectors)})},
        options);
    // Opening succeeds in each case: where a chunk's data lies is checked when the chunk is read,
    // not when the tables are parsed.
    auto image = openImage(bytes);
    char sector[512];
    qmtest::LogCapture log(7);
    EXPECT_FALSE(image->readSector(0, sector, sizeof sector)) << c.what;
    EXPECT_EQ(log.text(), c.log + "[7] readUDIFSector_: Didn't get data for sector 0\n") << c.what;
  }
}

}  // namespace
