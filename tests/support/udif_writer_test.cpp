/*
 * Builds small disks from named pieces, writes them as UDIF images and lets independent readers
 * judge the result. 7zz and dmg2img decode the files, while a Python script lists the trailer and
 * table fields for comparison with real images. Tests that look inside an image use the
 * WrittenImage returned by the writer, which holds the tables and trailer as they stand after the
 * hooks. Images go to the fixture's temporary folder, mostly under one file name, so each must be
 * judged before the next is written. The hook tests first show that 7zz notices damage, which
 * gives weight to its approval elsewhere.
 */
#include "tests/support/udif_writer.h"

#include <functional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/piece_disk.h"
#include "tests/support/python.h"
#include "tests/support/realistic_data.h"
#include "tests/support/temp_dir.h"
#include "tests/support/udif_layouts.h"
#include "tests/support/udif_oracles.h"

namespace qmtest::udif {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A layout with only its range and name set. The rest keeps its defaults: ID 0, automatic chunks,
// absolute offsets and an end record, so a test changes just the fields it is about.
TableLayout table(uint64_t first, uint64_t count, const std::string& name) {
  TableLayout t;
  t.first_sector = first;
  t.sector_count = count;
  t.name = name;
  return t;
}

// Cuts automatic chunks to the length of one piece of the test disk. In a table that starts on a
// piece boundary no chunk then mixes two pieces, so a zero piece becomes a zero chunk of its own
// and a random piece is judged for raw storage alone.
BuildOptions small_chunks() {
  BuildOptions options;
  options.encoding.chunk_sectors = kPieceSectors;
  return options;
}

// Gathers types over all tables of the image. End records are left out because they close a table
// whatever its encoding; comment records would be counted.
std::set<uint32_t> types_used(const WrittenImage& image) {
  std::set<uint32_t> types;
  for (const BlockTable& t : image.tables)
    for (const ChunkRecord& c : t.chunks)
      if (c.type != kEnd) types.insert(c.type);
  return types;
}

// gtest builds a new fixture object for each test, so tests share no folder and no images.
class UdifWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE_PROGRAM("7zz");
    QM_REQUIRE_PROGRAM("dmg2img");
  }

  // Writes the image of `disk` to a file of the temporary folder.
  std::string write(const std::string& disk, const std::vector<TableLayout>& tables, const BuildOptions& options,
                    WrittenImage* written = nullptr, const std::string& name = "image.dmg") {
    // The file is truncated if it exists, so a second call with the default name replaces the
    // first image of the same test. Pass another name to keep both.
    std::string path = dir_.file(name);
    WrittenImage image = write_udif(MemorySource(disk), tables, path, options);
    if (written) *written = image;
    return path;
  }

  // Both readers decode exactly `disk`, and 7zz finds every checksum right.
  void expect_both_readers_decode(const std::string& image, const std::string& disk) {
    // The check and the decoding answer different questions: wrong checksums can sit beside
    // correct data, and the other way round.
    OracleResult check = seven_zip_check(image);
    EXPECT_TRUE(check.ok) << check.messages;
    OracleResult seven = seven_zip_disk(image);
    EXPECT_TRUE(seven.ok) << seven.messages;
    // The comparison goes through EXPECT_TRUE so that a failure reports the size instead of
    // printing whole disks.
    EXPECT_TRUE(seven.bytes == disk) << "7zz decoded " << seven.bytes.size() << " bytes, not the disk";
    OracleResult other = dmg2img_disk(image, dir_.path());
    EXPECT_TRUE(other.ok) << other.messages;
    EXPECT_TRUE(other.bytes == disk) << "dmg2img decoded " << other.bytes.size() << " bytes, not the disk";
  }

  TempDir dir_;
};

// One change to the default encoding and the exact set of chunk types it must produce, end records
// aside.
struct EncodingCase {
  const char* name;
  std::function<void(Encoding&)> choose;
  std::set<uint32_t> types;
};

TEST_F(UdifWriter, EveryAutomaticEncodingDecodesToTheDiskInBothReaders) {
  const std::string disk = disk_of("ztrtzzrt");
  const EncodingCase cases[] = {
      {"zlib, random stored raw, zeros as zero", [](Encoding&) {}, {kZlib, kRaw, kZero}},
      {"bzip2", [](Encoding& e) { e.data_types = {kBzip2}; }, {kBzip2, kRaw, kZero}},
      {"raw only", [](Encoding& e) { e.data_types = {kRaw}; }, {kRaw, kZero}},
      {"zeros as ignored", [](Encoding& e) { e.zero_type = kIgnored; }, {kZlib, kRaw, kIgnored}},
      {"zeros compressed like data", [](Encoding& e) { e.zero_type.reset(); }, {kZlib, kRaw}},
      {"compressed kept when larger",
       [](Encoding& e) {
         // With the raw fallback off, random pieces keep their compressed type although they grow,
         // so kRaw must not appear among the types.
         e.data_types = {kZlib, kBzip2};
         e.raw_when_larger = false;
       },
       {kZlib, kBzip2, kZero}},
      {"types in turn", [](Encoding& e) { e.data_types = {kBzip2, kZlib, kRaw}; }, {kZlib, kBzip2, kRaw, kZero}},
      {"zlib level 9, chunks of 3 sectors",
       [](Encoding& e) {
         // Chunks of 3 sectors hold 1536 bytes, so this case also covers tables with far more
         // records than the disk has pieces.
         e.zlib_level = 9;
         e.chunk_sectors = 3;
       },
       {kZlib, kRaw, kZero}},
  };
  for (const EncodingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Options are built anew for each case, so one case's encoding does not leak into the next.
    BuildOptions options = small_chunks();
    c.choose(options.encoding);
    WrittenImage written;
    std::string image = write(disk, whole_disk_layout(disk.size() / kSectorSize), options, &written);
    // Decoding alone can't prove that the wanted encoder ran: data stored raw by mistake would
    // decode just as well. Set equality catches missing types and unexpected ones.
    EXPECT_EQ(types_used(written), c.types);
    expect_both_readers_decode(image, disk);
  }
}

TEST_F(UdifWriter, ExplicitChunksKeepTheirTypesOrderAndComments) {
  const std::string disk = disk_of("ztrtzrtt");
  TableLayout t = table(0, disk.size() / kSectorSize, "whole disk (Apple_HFS : 0)");
  // The sectors must add up to the table: five typed pieces and an automatic chunk of three make
  // the eight pieces of the disk, and comment entries add none. The ignored chunk lies on a zero
  // piece, since readers fill such a chunk with zeros and any data there would be lost.
  t.chunks = {comment_entry("+beg"),
              typed_chunk(kZero, kPieceSectors),
              typed_chunk(kZlib, kPieceSectors),
              typed_chunk(kRaw, kPieceSectors),
              typed_chunk(kBzip2, kPieceSectors),
              typed_chunk(kIgnored, kPieceSectors),
              comment_entry("+end"),
              automatic_chunk(3 * kPieceSectors)};
  WrittenImage written;
  std::string image = write(disk, {t}, {}, &written);

  const BlockTable& table = written.tables.at(0);
  std::vector<uint32_t> types;
  for (const ChunkRecord& c : table.chunks) types.push_back(c.type);
  // The automatic chunk of three pieces stays one record: asking for it by plan fixes its length,
  // and the encoding only picks its type.
  EXPECT_THAT(types, ElementsAre(kComment, kZero, kZlib, kRaw, kBzip2, kIgnored, kComment, kZlib, kEnd));
  // The first character lands in the highest byte: 2B is "+", then 62, 65 and 67 are "b", "e" and
  // "g".
  EXPECT_EQ(table.chunks[0].comment, 0x2B626567u);  // "+beg"
  // Stored bytes follow one another; records that store nothing point at the current position.
  uint64_t at = 0;
  // Counting can start at 0 because chunk data opens the file and offsets are absolute by default.
  // Comment, zero, ignored and end records have length 0 and leave the position where it is.
  for (const ChunkRecord& c : table.chunks) {
    EXPECT_EQ(c.offset, at);
    at += c.length;
  }
  // Index 3 is the raw chunk, as the first comment entry also takes a record. Raw data is stored
  // at its full length.
  EXPECT_EQ(table.chunks[3].length, kPiece);
  // Sectors in a record count from the table's start, so the end record stands at the table's
  // sector count.
  EXPECT_EQ(table.chunks.back().first_sector, table.sector_count);
  expect_both_readers_decode(image, disk);
}

TEST_F(UdifWriter, SeveralTablesWithTheirOwnEncodingsDecodeWholeAndOneByOne) {
  const std::string disk = disk_of("trztrrtz");
  // The ranges meet without a gap: sector 0, then sectors 1 to 3 * kPieceSectors - 1, then the
  // last five of eight pieces. The second name holds characters that XML must escape, so a slip
  // there would spoil the property list.
  std::vector<TableLayout> tables = {table(0, 1, "Protective Master Boot Record (MBR : 0)"),
                                     table(1, 3 * kPieceSectors - 1, "R&D <first> (Apple_HFS : 1)"),
                                     table(3 * kPieceSectors, 5 * kPieceSectors, "second (Apple_HFS : 2)")};
  // A table's own Encoding replaces the one in the options as a whole, chunk length included. So
  // small_chunks() governs only the first table here, and the other two are cut at the default
  // length.
  tables[1].encoding = Encoding{};
  tables[1].encoding->data_types = {kBzip2};
  tables[2].encoding = Encoding{};
  tables[2].encoding->data_types = {kRaw};
  tables[2].encoding->zero_type = kIgnored;
  WrittenImage written;
  std::string image = write(disk, tables, small_chunks(), &written);

  ASSERT_EQ(written.tables.size(), 3u);
  EXPECT_EQ(written.tables[1].chunks.front().type, kBzip2);
  EXPECT_EQ(written.tables[2].chunks.front().type, kRaw);
  expect_both_readers_decode(image, disk);
  // Going table by table ties a failure to one range, and shows that a table's position in the
  // image matches its position in the layout.
  for (size_t i = 0; i < tables.size(); ++i) {
    OracleResult one = seven_zip_table(image, i);
    EXPECT_TRUE(one.ok) << one.messages;
    EXPECT_TRUE(one.bytes == sectors_of(disk, tables[i].first_sector, tables[i].sector_count)) << "table " << i;
  }
}

TEST_F(UdifWriter, RelativeOffsetsCountFromTheTableDataOffset) {
  // dmg2img ignores the data offset, so 7zz alone judges this image.
  const std::string disk = disk_of("trtrtt");
  std::vector<TableLayout> tables = {table(0, 2 * kPieceSectors, "first (Apple_HFS : 0)"),
                                     table(2 * kPieceSectors, 4 * kPieceSectors, "second (Apple_HFS : 1)")};
  for (TableLayout& t : tables) t.relative_offsets = true;
  WrittenImage written;
  std::string image = write(disk, tables, small_chunks(), &written);

  const BlockTable& second = written.tables.at(1);
  // The second table carries the proof: data of the first table lies before it, so its data offset
  // must be above 0. For the first table, relative and absolute offsets would look the same.
  EXPECT_GT(second.data_offset, 0u);
  EXPECT_EQ(second.chunks.front().offset, 0u);
  OracleResult check = seven_zip_check(image);
  EXPECT_TRUE(check.ok) << check.messages;
  OracleResult seven = seven_zip_disk(image);
  EXPECT_TRUE(seven.ok) << seven.messages;
  EXPECT_TRUE(seven.bytes == disk);
}

TEST_F(UdifWriter, SectorsBetweenTablesAreLeftOut) {
  const std::string disk = disk_of("trrtzt");
  // Piece 0 and pieces 3 to 5 are covered; pieces 1 and 2 belong to no table.
  std::vector<TableLayout> tables = {table(0, kPieceSectors, "first (Apple_HFS : 0)"),
                                     table(3 * kPieceSectors, 3 * kPieceSectors, "second (Apple_HFS : 1)")};
  WrittenImage written;
  std::string image = write(disk, tables, small_chunks(), &written);

  // The trailer counts the whole disk, six pieces, although the tables cover only four.
  EXPECT_EQ(written.trailer.sector_count, disk.size() / kSectorSize);
  std::string covered = sectors_of(disk, 0, kPieceSectors) + sectors_of(disk, 3 * kPieceSectors, 3 * kPieceSectors);
  for (size_t i = 0; i < tables.size(); ++i) {
    OracleResult one = seven_zip_table(image, i);
    EXPECT_TRUE(one.bytes == sectors_of(disk, tables[i].first_sector, tables[i].sector_count)) << "table " << i;
  }
  // dmg2img puts the tables one after the other without filling the gap, so its output is the four
  // covered pieces joined together.
  OracleResult other = dmg2img_disk(image, dir_.path());
  EXPECT_TRUE(other.bytes == covered);
}

TEST_F(UdifWriter, AChunkOfMoreThan64MiBIsCompressedInPieces) {
  RealisticData disk(80ull << 20, 3);
  TableLayout t = table(0, disk.size() / kSectorSize, "whole disk (Apple_HFS : 0)");
  // One explicit chunk of 80 MiB, or 163840 sectors, is larger than a batch of about 64 MiB, so
  // the writer can't take it in at once and yet must store a single valid zlib stream.
  t.chunks = {typed_chunk(kZlib, disk.size() / kSectorSize)};
  std::string image = dir_.file("big.dmg");
  WrittenImage written = write_udif(disk, {t}, image);

  // Raw storage would take exactly the disk's size, so a smaller length shows that the chunk was
  // compressed.
  EXPECT_LT(written.tables[0].chunks[0].length, disk.size());
  std::string expected(disk.size(), '\0');
  disk.read(0, expected.data(), expected.size());
  OracleResult seven = seven_zip_disk(image);
  EXPECT_TRUE(seven.ok) << seven.messages;
  EXPECT_TRUE(seven.bytes == expected);
}

TEST_F(UdifWriter, ExplicitChunksThatDoNotCoverTheirTableAreRefused) {
  TableLayout t = table(0, 10, "whole disk (Apple_HFS : 0)");
  // The plans cover 4 + 4 = 8 of 10 sectors. The disk does have the 10 sectors (5120 bytes), so
  // the plans alone are the reason for the exception.
  t.chunks = {typed_chunk(kZero, 4), typed_chunk(kRaw, 4)};
  EXPECT_THROW(make_udif(std::string(5120, 'x'), {t}), std::invalid_argument);
}

// Each checksum, broken on purpose, makes 7zz complain: so a clean check of the other images
// means their checksums are right.
TEST_F(UdifWriter, SevenZipNoticesEachBrokenChecksum) {
  const std::string disk = disk_of("trzt");
  // Each hook flips one bit, which changes the value whatever it was. The table checksum is
  // changed in the tables hook, before the master checksum is taken, so the master agrees with the
  // broken value and 7zz is left with the table to complain about.
  struct Case {
    const char* name;
    std::function<void(Hooks&)> hook;
    const char* complaint;
  } cases[] = {
      {"data fork",
       [](Hooks& h) { h.trailer = [](Trailer& t, uint64_t) { t.data_checksum ^= 1; }; },
       "CRC Error"},
      {"table (the master checksum follows it)",
       [](Hooks& h) { h.tables = [](std::vector<BlockTable>& tables) { tables[0].checksum ^= 1; }; },
       "CRC Failed"},
      {"master",
       [](Hooks& h) { h.trailer = [](Trailer& t, uint64_t) { t.master_checksum ^= 1; }; },
       "Master CRC error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuildOptions options = small_chunks();
    c.hook(options.hooks);
    std::string image = write(disk, whole_disk_layout(disk.size() / kSectorSize), options);
    OracleResult check = seven_zip_check(image);
    EXPECT_FALSE(check.ok);
    // Matching the message shows that 7zz failed over the intended checksum. The texts are 7zz's
    // own wording, so this test depends on it.
    EXPECT_THAT(check.messages, HasSubstr(c.complaint));
  }
}

struct MalformedCase {
  // The default for the chunks lets a case that only needs a hook leave them out. A null hook
  // becomes an empty std::function.
  MalformedCase(const char* name, std::function<void(Hooks&)> hook, std::vector<ChunkPlan> chunks = {})
      : name(name), hook(std::move(hook)), chunks(std::move(chunks)) {}
  const char* name;
  std::function<void(Hooks&)> hook;
  std::vector<ChunkPlan> chunks;  // of the one table; empty: automatic
};

// Every malformation that the hooks make is one that 7zz refuses or fails to decode.
TEST_F(UdifWriter, HooksMakeImagesThatSevenZipRefuses) {
  const std::string disk = disk_of("trtz");
  // Returns a reference into the tree, so erasing or setting a key changes the list that gets
  // written. It expects both keys and at least one table to be present.
  auto first_blkx = [](PlistNode& root) -> PlistNode& {
    return root.find("resource-fork")->find("blkx")->items().at(0);
  };
  const MalformedCase cases[] = {
      {"trailer signature", [](Hooks& h) { h.trailer = [](Trailer& t, uint64_t) { t.signature = "kolx"; }; }},
      {"trailer version 3", [](Hooks& h) { h.trailer = [](Trailer& t, uint64_t) { t.version = 3; }; }},
      {"trailer header size", [](Hooks& h) { h.trailer = [](Trailer& t, uint64_t) { t.header_size = 511; }; }},
      {"XML offset past the file",
       [](Hooks& h) { h.trailer = [](Trailer& t, uint64_t size) { t.xml_offset = size + 1; }; }},
      {"XML length past the file",
       [](Hooks& h) { h.trailer = [](Trailer& t, uint64_t size) { t.xml_length = size; }; }},
      {"no resource-fork", [](Hooks& h) { h.plist = [](PlistNode& root) { root.erase("resource-fork"); }; }},
      {"blkx not an array",
       [](Hooks& h) {
         h.plist = [](PlistNode& root) { root.find("resource-fork")->set("blkx", PlistNode::string("blkx")); };
       }},
      {"no Data", [&](Hooks& h) { h.plist = [&](PlistNode& root) { first_blkx(root).erase("Data"); }; }},
      {"Data as a string",
       [&](Hooks& h) {
         h.plist = [&](PlistNode& root) { first_blkx(root).set("Data", PlistNode::string("bWlzaA==")); };
       }},
      {"Data with broken base64",
       [&](Hooks& h) {
         // A raw node goes into the XML as it stands, which keeps the base64 broken; a proper data
         // node would be encoded correctly.
         h.plist = [&](PlistNode& root) { first_blkx(root).set("Data", PlistNode::raw("<data>@@ not base64 !!</data>")); };
       }},
      {"table signature",
       [](Hooks& h) { h.tables = [](std::vector<BlockTable>& tables) { tables[0].signature = "mosh"; }; }},
      {"table shorter than its header",
       [](Hooks& h) { h.table_bytes = [](size_t, std::string& bytes) { bytes.resize(100); }; }},
      {"chunk count larger than the records",
       [](Hooks& h) {
         // Only the count field lies; the records stay as they are. With 5 records the field says
         // 8, and a reader that believes it runs past the end of the table.
         h.tables = [](std::vector<BlockTable>& tables) { tables[0].chunk_count = tables[0].chunks.size() + 3; };
       }},
      {"overlapping chunks",
       [](Hooks& h) {
         // The second chunk now begins on the last sector of the first.
         h.tables = [](std::vector<BlockTable>& tables) { tables[0].chunks[1].first_sector -= 1; };
       }},
      {"chunks out of order",
       [](Hooks& h) {
         // Whole records trade places, so each still points at its own data and only the order is
         // wrong.
         h.tables = [](std::vector<BlockTable>& tables) { std::swap(tables[0].chunks[0], tables[0].chunks[1]); };
       }},
      {"chunk data past the end of the file",
       [](Hooks& h) { h.tables = [](std::vector<BlockTable>& tables) { tables[0].chunks[0].length += 1 << 20; }; }},
      {"chunk of more than 0x7FFFFF sectors",
       [](Hooks& h) {
         // 0x800001 is two above the limit of 0x7FFFFF. The stored length stays the same, so only
         // the sector count is out of range.
         h.tables = [](std::vector<BlockTable>& tables) { tables[0].chunks[0].sector_count = 0x800001; };
       }},
      {"raw chunk shorter than its sectors",
       nullptr,
       {stored_chunk(kRaw, kPieceSectors, std::string(1000, 'x')), automatic_chunk(3 * kPieceSectors)}},
      {"zlib stream cut short",
       [](Hooks& h) { h.tables = [](std::vector<BlockTable>& tables) { tables[0].chunks[0].length /= 2; }; },
       {typed_chunk(kZlib, kPieceSectors), automatic_chunk(3 * kPieceSectors)}},
      {"bzip2 stream cut short",
       [](Hooks& h) { h.tables = [](std::vector<BlockTable>& tables) { tables[0].chunks[0].length /= 2; }; },
       {typed_chunk(kBzip2, kPieceSectors), automatic_chunk(3 * kPieceSectors)}},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    BuildOptions options = small_chunks();
    // The short raw chunk needs no hook, and calling an empty std::function would throw.
    if (c.hook) c.hook(options.hooks);
    std::vector<TableLayout> tables = whole_disk_layout(disk.size() / kSectorSize);
    // An empty list leaves the table to automatic cutting. The explicit lists add up to 1 + 3
    // pieces, the length of this disk; otherwise write_udif would throw before 7zz saw an image.
    tables[0].chunks = c.chunks;
    std::string image = write(disk, tables, options);
    OracleResult seven = seven_zip_disk(image);
    // Either outcome counts as refusal: an error from 7zz, or output that differs from the disk.
    // Only a clean decode to the right bytes fails the case.
    EXPECT_FALSE(seven.ok && seven.bytes == disk) << seven.messages;
  }
}

TEST_F(UdifWriter, ATrailerHookChangesOnlyItsField) {
  const std::string disk = disk_of("tz");
  std::string plain = make_udif(disk, whole_disk_layout(disk.size() / kSectorSize));
  BuildOptions options;
  options.hooks.trailer = [](Trailer& t, uint64_t) { t.sector_count = 0; };
  std::string changed = make_udif(disk, whole_disk_layout(disk.size() / kSectorSize), options);

  // The offset below is worked out from the plain image and used on both, so the sizes must agree
  // first.
  ASSERT_EQ(changed.size(), plain.size());
  size_t field = plain.size() - koly::kSize + koly::kSectorCount;
  EXPECT_EQ(be64(changed, field), 0u);
  EXPECT_EQ(be64(plain, field), disk.size() / kSectorSize);
  // With the original 8 bytes put back, the files must match throughout. This also requires two
  // builds of the same disk to give the same bytes.
  changed.replace(field, 8, plain.substr(field, 8));
  EXPECT_TRUE(changed == plain);
}

// Python's plistlib and struct read images: for each, the trailer fields that do not depend on
// the content, then per table its entry, header fields, checksum and chunk types with their
// sector counts, then the master checksum. Paths one a line on standard input; lines back,
// fields apart by "|", "end" after each image.
const char kDumpImages[] = R"(
import plistlib, struct, sys
def dump(d):
  k = d[-512:]
  f = struct.unpack('>4sIII', k[:16])
  xo, xl = struct.unpack('>QQ', k[216:232])
  print('|'.join(str(v) for v in (f[0].decode(), f[1], f[2], f[3], struct.unpack('>QQQQQII', k[16:64])[0:2],
        struct.unpack('>QQ', k[40:56]), struct.unpack('>II', k[56:64]), struct.unpack('>II', k[80:88]),
        struct.unpack('>II', k[352:360]), struct.unpack('>I', k[488:492]), struct.unpack('>Q', k[492:500]),
        struct.unpack('>Q', k[32:40])[0] == xo, xo + xl + 512 == len(d), any(k[92:216]), any(k[232:352]),
        any(k[364:488]), any(k[500:]))))
  for e in plistlib.loads(d[xo:xo + xl])['resource-fork']['blkx']:
      m = e['Data']
      h = struct.unpack('>4sIQQQII', m[:40]) + struct.unpack('>III', m[64:76]) + struct.unpack('>I', m[200:204])
      chunks = [struct.unpack('>IIQQQQ', m[204 + 40 * i:244 + 40 * i]) for i in range(h[-1])]
      print('|'.join([e['Name'], e['CFName'], e['ID'], e['Attributes'], h[0].decode()] + ['%x' % v for v in h[1:-1]] +
                     [','.join('%x:%d' % (c[0], c[3]) for c in chunks)]))
  print('master|%08x' % struct.unpack('>I', k[360:364]))
for path in sys.stdin.read().split('\n'):
  if path:
    dump(open(path, 'rb').read())
    print('end')
)";

using ImageDump = std::vector<std::vector<std::string>>;

// Runs Python once for all paths and returns one dump per image, in the order of the paths. An
// image whose "end" never came is dropped, so callers compare the number of dumps with the number
// of paths.
std::vector<ImageDump> dump_images(const std::vector<std::string>& paths) {
  std::string input;
  for (const std::string& path : paths) input += path + "\n";
  std::string out = python(kDumpImages, input);
  std::vector<ImageDump> images(1);
  size_t at = 0;
  for (size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = out.substr(at, end - at);
    if (line == "end") {
      images.emplace_back();
      continue;
    }
    std::vector<std::string> fields;
    // Empty fields are kept: "a||b" gives three. On the last field bar is npos, and substr cuts
    // the oversized length at the end of the line.
    for (size_t from = 0, bar;; from = bar + 1) {
      bar = line.find('|', from);
      fields.push_back(line.substr(from, bar - from));
      if (bar == std::string::npos) break;
    }
    images.back().push_back(fields);
  }
  // Every "end" opens the next dump, so after the last one an empty dump is left over.
  images.pop_back();
  return images;
}

// The chunk plans of a dumped table: "80000005:54,2:1994,ffffffff:0" without its end record.
std::vector<ChunkPlan> plans_of(const std::string& chunks) {
  // The example gives two plans, type 0x80000005 with 54 sectors and type 2 with 1994. The end
  // record is skipped because the writer adds its own, and keeping it would put two in the table.
  std::vector<ChunkPlan> plans;
  for (size_t at = 0; at < chunks.size();) {
    size_t comma = chunks.find(',', at);
    if (comma == std::string::npos) comma = chunks.size();
    std::string one = chunks.substr(at, comma - at);
    // Reading in base 16 stops at the colon, so the sector count after it does no harm.
    uint32_t type = static_cast<uint32_t>(std::stoul(one, nullptr, 16));
    if (type != kEnd) plans.push_back(typed_chunk(type, std::stoull(one.substr(one.find(':') + 1))));
    at = comma + 1;
  }
  return plans;
}

// Written with the chunk types and counts of a real image, over the disk that 7zz decodes from
// it, the image has the real one's trailer layout, table entries (names, IDs, numbers, ranges
// from our own layouts), table checksums and master checksum. ADC and LZFSE chunks hold raw
// bytes under their type, so only their records and checksums can match.
TEST_F(UdifWriter, LaidOutAndCheckedLikeARealImage) {
  QM_REQUIRE_PROGRAM("python3");
  // The last three fields say whether the tables follow the partition map or form one whole-disk
  // table, which image variant goes into the trailer, and whether the writer can really encode the
  // chunk types used.
  struct Case {
    const char* fixture;
    bool partitioned;
    uint32_t variant;
    bool decodable;
  } cases[] = {{"compression-zlib.dmg", true, 1, true}, {"compression-bz2.dmg", true, 1, true},
               {"compression-raw.dmg", true, 1, true},  {"compression-adc.dmg", true, 1, false},
               {"compression-lzfse.dmg", true, 1, false}, {"gpt.dmg", false, 2, true}};
  std::vector<std::string> reals, written;
  for (const Case& c : cases) reals.push_back(fixture_dir() + "/udif/" + c.fixture);
  std::vector<ImageDump> expected = dump_images(reals);
  ASSERT_EQ(expected.size(), std::size(cases));
  for (size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.fixture);
    OracleResult decoded = seven_zip_disk(reals[n]);
    ASSERT_TRUE(decoded.ok) << decoded.messages;
    MemorySource disk(decoded.bytes);
    std::vector<TableLayout> tables =
        c.partitioned ? partition_layout(disk).value() : whole_disk_layout(decoded.bytes.size() / kSectorSize);
    // A dump has the trailer line first and the master checksum last, with one line per table
    // between them: nine tables make eleven lines. Table i is therefore line i + 1, and its last
    // field is the chunk list.
    ASSERT_EQ(tables.size() + 2, expected[n].size());
    for (size_t i = 0; i < tables.size(); ++i) tables[i].chunks = plans_of(expected[n][i + 1].back());

    BuildOptions options;
    options.image_variant = c.variant;
    written.push_back(dir_.file(std::to_string(n) + ".dmg"));
    write_udif(disk, tables, written.back(), options);
    // The check must also fail where raw bytes stand under an ADC or LZFSE type; a pass there
    // would mean that the case no longer tests what it says.
    EXPECT_EQ(seven_zip_check(written.back()).ok, c.decodable);
  }
  std::vector<ImageDump> actual = dump_images(written);
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t n = 0; n < actual.size(); ++n) {
    SCOPED_TRACE(cases[n].fixture);
    // Stored lengths differ with the compressor, so buffer counts are left out (field 9).
    for (ImageDump* lines : {&expected[n], &actual[n]})
      for (size_t i = 1; i + 1 < lines->size(); ++i) (*lines)[i][9] = "-";
    // Table and master checksums can match although the compressed bytes differ, because they rest
    // on decoded data. The data fork checksum covers stored bytes and is not in the dump.
    EXPECT_EQ(actual[n], expected[n]);
  }
}

struct PartitionedCase {
  const char* map;
  const char* make_map;  // shell commands on "$1", a 4 MiB file
  std::vector<std::string> names;
  size_t data_table;  // the table of the partition that gets content
};

// Tables follow the partition map as the platform's tool lays them out, and every table decodes.
TEST_F(UdifWriter, PartitionMapsGiveOneTablePerStructurePartitionAndFreeStretch) {
  QM_REQUIRE_PROGRAM("sgdisk");
  QM_REQUIRE_PROGRAM("parted");
  // In the GPT case partition 1 takes sectors 2048 to 4095 and partition 2 starts at 4096, so no
  // free table stands between them. The free stretches lie before 2048 and after partition 2.
  const PartitionedCase cases[] = {
      {"GPT",
       "sgdisk -o -n 1:2048:+1M -t 1:AF00 -c 1:'disk image' -n 2:4096:+512K -t 2:EF00 "
       "-c 2:'EFI System Partition' \"$1\"",
       {"Protective Master Boot Record (MBR : 0)", "GPT Header (Primary GPT Header : 1)",
        "GPT Partition Data (Primary GPT Table : 2)", " (Apple_Free : 3)", "disk image (Apple_HFS : 4)",
        "EFI System Partition (C12A7328-F81F-11D2-BA4B-00A0C93EC93B : 5)", " (Apple_Free : 6)",
        "GPT Partition Data (Backup GPT Table : 7)", "GPT Header (Backup GPT Header : 8)"},
       4},
      {"APM",
       "parted -s \"$1\" mklabel mac mkpart primary hfs+ 1MiB 3MiB name 2 Recovery",
       {"Driver Descriptor Map (DDM : 0)", "Apple (Apple_partition_map : 1)", "Extra (Apple_Free : 2)",
        "Recovery (Apple_HFS : 3)", "Extra (Apple_Free : 4)"},
       3},
  };
  for (const PartitionedCase& c : cases) {
    SCOPED_TRACE(c.map);
    std::string raw = dir_.file("disk.img");
    // Writing 4 MiB of zeros again wipes the map of the previous case.
    write_file(raw, std::string(4 << 20, '\0'));
    // The argument after the commands becomes $0, so the disk's path arrives as "$1".
    CommandResult made = run({"sh", "-c", c.make_map, "sh", raw});
    ASSERT_EQ(made.status, 0) << made.err;
    std::string disk = read_file(raw);
    std::vector<TableLayout> tables = partition_layout(MemorySource(disk)).value();
    std::vector<std::string> names;
    for (const TableLayout& t : tables) names.push_back(t.name);
    EXPECT_EQ(names, c.names);
    for (size_t i = 0; i < tables.size(); ++i) {
      // IDs start at -1 while descriptors start at 0: the table at index 4 has ID 3 and descriptor
      // 4.
      EXPECT_EQ(tables[i].id, static_cast<int>(i) - 1);
      EXPECT_EQ(tables[i].descriptor, i);
      EXPECT_EQ(tables[i].free_space, tables[i].name.find("Apple_Free") != std::string::npos);
    }
    const TableLayout& partition = tables[c.data_table];
    // The content is cut to the partition's size and replaces as many bytes as it has, so the disk
    // keeps its length and the map around it stays intact. That is why the layout read earlier
    // still holds.
    std::string content = disk_of("trzt").substr(0, partition.sector_count * kSectorSize);
    disk.replace(partition.first_sector * kSectorSize, content.size(), content);

    std::string image = write(disk, tables, small_chunks());
    expect_both_readers_decode(image, disk);
    OracleResult one = seven_zip_table(image, c.data_table);
    EXPECT_TRUE(one.bytes == sectors_of(disk, partition.first_sector, partition.sector_count));
  }
}

// Both a disk full of data and a blank one give nullopt, so callers that may meet such disks must
// test the result before calling value(). No outside reader is needed, hence a plain TEST without
// the fixture.
TEST(UdifLayouts, ADiskWithoutPartitionMapHasNoPartitionLayout) {
  EXPECT_FALSE(partition_layout(MemorySource(std::string(1 << 20, 'x'))).has_value());
  EXPECT_FALSE(partition_layout(MemorySource(std::string(1 << 20, '\0'))).has_value());
}

}  // namespace
}  // namespace qmtest::udif
