// Partition maps made by parted (Apple partition map), sgdisk (GPT) and sfdisk (MBR with logical
// partitions), read from image files and checked against what sfdisk, partx and sgdisk list;
// then the same maps damaged, and small synthesised maps for what the tools never write.
#include "storage/partition_maps.h"

#include <zlib.h>

#include <cstring>
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/byte_stream_file.h"
#include "storage/byte_stream_raw_disk.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/hfs_synthetic.h"
#include "tests/support/memory_byte_stream.h"
#include "tests/support/partition_oracles.h"
#include "tests/support/raw_disk_image_files.h"
#include "tests/support/temp_dir.h"

namespace {

using qmtest::OraclePartition;
using qmtest::put_be16;
using qmtest::put_be32;

// The two streams a map is read through on a file: stdio and positional reads in whole blocks.
enum class StreamKind { file, rawDisk };

// Reads GPT, MBR and Apple partition maps from image files and from memory, and compares the
// partitions listed with what the partitioning tools print or with the values the test wrote
// itself. Maps made by a tool are read into a string, changed at known byte offsets and handed to
// the reader through openMemory, so the pristine image serves all cases. The reader does its work
// in the map's constructor; the tests look only at the valid flag, the lists and the headers
// afterwards. A map can be invalid and still list what was read before the fault, so validity and
// list length are checked separately.
std::shared_ptr<KV::ByteStream> openStream(const std::string& path, StreamKind kind) {
  std::shared_ptr<KV::ByteStream> stream;
  if (kind == StreamKind::file) {
    stream = std::make_shared<KV::ByteStreamFile>(korvane::u8string(path));
  } else {
    auto disk = std::make_shared<KV::ByteStreamRawDisk>(path);
    // An image file is not a disk, so the raw disk stream must be told to accept it before open()
    // below.
    KV::RawDiskImageFiles::allow(disk->disk);
    stream = disk;
  }
  EXPECT_TRUE(stream->open(KV::ByteStream::kRead)) << path;
  return stream;
}

std::shared_ptr<KV::ByteStream> openMemory(std::string bytes) {
  auto stream = std::make_shared<qmtest::MemoryByteStream>(std::move(bytes));
  EXPECT_TRUE(stream->open(KV::ByteStream::kRead));
  return stream;
}

// Runs the script and records a fatal failure with the script and its error output. The function
// returns nothing because ASSERT_EQ needs that.
void shell(const std::string& script) {
  qmtest::CommandResult r = qmtest::sh(script);
  ASSERT_EQ(r.status, 0) << script << "\n" << r.err;
}

// Little-endian fields of an image held in memory.
uint32_t le32(const std::string& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
uint64_t le64(const std::string& b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}
void putLe16(std::string& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void putLe32(std::string& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void putLe64(std::string& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

// ---------------------------------------------------------------------------------------------
// GUID partition table

constexpr uint64_t kGptDiskBytes = 16ull << 20;

// A GPT made by sgdisk: partitions with type codes and names, one of them non-ASCII and one of
// the full 36 characters, and a gap in the entry array (entry 3 unused). Made once per run
// (sgdisk waits a second after writing) and never changed; tests change copies of it.
const std::string& gptImage() {
  static qmtest::TempDir dir;
  // The initialiser runs on the first call only. dir stands before path because the script needs
  // the folder, and it is static so that the image outlives the call.
  static const std::string path = [] {
    const std::string image = dir.file("gpt.img");
    // The first name is split after \xA9 because the "e" that follows would otherwise be read as a
    // further hex digit. Partition 1 takes 4 MiB from sector 2048, which is 8192 sectors, so its
    // last one is 10239.
    shell("truncate -s " + std::to_string(kGptDiskBytes) + " " + image +
          " && sgdisk -o"
          " -n 1:2048:+4M -t 1:af00 -c 1:'Donn\xC3\xA9""es'"
          " -n 2:0:+2M -t 2:8300 -c 2:ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
          " -n 4:0:+1M -t 4:ef00"
          " -n 5:0:+2M -t 5:0700 -c 5:'Recovery HD'"
          " " + image + " >/dev/null");
    return image;
  }();
  return path;
}

// Compares by position in the list, not by partition number: the unused entry 3 is in neither
// list, so index 2 is partition 4. The oracle gives a size where the table holds a last block, so
// 2048 + 8192 - 1 = 10239 is expected for the first partition.
void expectGptMatchesOracle(const std::vector<GPTPartition>& list, const qmtest::SfdiskDump& oracle) {
  ASSERT_EQ(list.size(), oracle.partitions.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const OraclePartition& o = oracle.partitions[i];
    EXPECT_EQ(list[i].firstLBA, o.start) << o.number;
    EXPECT_EQ(list[i].lastLBA, o.start + o.size - 1) << o.number;
    EXPECT_EQ(qmtest::guid_text(list[i].typeGUID), o.type) << o.number;
    EXPECT_EQ(qmtest::guid_text(list[i].uniqueGUID), o.uuid) << o.number;
    EXPECT_EQ(list[i].name, o.name) << o.number;
  }
}

class PartitionMapGpt : public testing::TestWithParam<StreamKind> {};

TEST_P(PartitionMapGpt, MatchesSfdiskPartxAndSgdisk) {
  QM_REQUIRE_PROGRAM("sgdisk");
  const std::string& image = gptImage();
  GPTPartitionMap map(openStream(image, GetParam()));
  EXPECT_TRUE(map.valid);
  EXPECT_EQ(map.blockSize, 512u);
  const qmtest::SfdiskDump oracle = qmtest::sfdisk_dump(image);
  ASSERT_EQ(oracle.label, "gpt");
  expectGptMatchesOracle(map.primary, oracle);
  // Nothing is damaged here, so the backup must give the same list as the primary.
  expectGptMatchesOracle(map.backup, oracle);
  EXPECT_EQ(map.primary[0].typeGUID, KV::parse_uuid("48465300-0000-11aa-aa11-00306543ecac"));  // HFS+

  const std::vector<OraclePartition> partx = qmtest::partx_show(image);
  const std::vector<OraclePartition> sgdisk = qmtest::sgdisk_print(image);
  ASSERT_EQ(partx.size(), map.primary.size());
  ASSERT_EQ(sgdisk.size(), map.primary.size());
  for (size_t i = 0; i < map.primary.size(); ++i) {
    EXPECT_EQ(map.primary[i].firstLBA, partx[i].start);
    EXPECT_EQ(map.primary[i].firstLBA, sgdisk[i].start);
    EXPECT_EQ(map.primary[i].lastLBA - map.primary[i].firstLBA + 1, sgdisk[i].size);
    EXPECT_EQ(map.primary[i].name, partx[i].name);
  }
  EXPECT_EQ(std::memcmp(map.primaryHeader.data(), "EFI PART", 8), 0);
  // Offset 32 of a GPT header holds the block of the other copy and offset 24 its own block. Both
  // must name the disk's last block, 32768 - 1 = 32767.
  EXPECT_EQ(le64(std::string(map.primaryHeader.begin(), map.primaryHeader.end()), 32), kGptDiskBytes / 512 - 1);
  EXPECT_EQ(le64(std::string(map.backupHeader.begin(), map.backupHeader.end()), 24), kGptDiskBytes / 512 - 1);
}

INSTANTIATE_TEST_SUITE_P(Streams, PartitionMapGpt, testing::Values(StreamKind::file, StreamKind::rawDisk));

// The primary entry array is at LBA 2, the backup's at the LBAs before the last one.
constexpr size_t kPrimaryArray = 2 * 512;
// The backup takes the last 33 sectors: 128 entries of 128 bytes fill 32 of them, and its header
// is the last.
constexpr size_t kBackupArray = kGptDiskBytes - 33 * 512;

TEST(PartitionMapGptDamage, DamagedEntryArrayInOneCopyLeavesTheOther) {
  QM_REQUIRE_PROGRAM("sgdisk");
  const std::string& image = gptImage();
  const qmtest::SfdiskDump oracle = qmtest::sfdisk_dump(image);
  const std::string pristine = qmtest::read_file(image);

  std::string bytes = pristine;
  bytes[kPrimaryArray + 128 + 60] ^= 1;  // one bit of the second entry's name
  GPTPartitionMap primaryDamaged(openMemory(bytes));
  // valid stands for the primary table. With a broken entry array the map is invalid although the
  // backup list is complete; below, a broken backup leaves it valid.
  EXPECT_FALSE(primaryDamaged.valid);
  EXPECT_TRUE(primaryDamaged.primary.empty());
  expectGptMatchesOracle(primaryDamaged.backup, oracle);

  bytes = pristine;
  bytes[kBackupArray + 40] ^= 0x80;  // the first entry's last LBA
  GPTPartitionMap backupDamaged(openMemory(bytes));
  EXPECT_TRUE(backupDamaged.valid);
  expectGptMatchesOracle(backupDamaged.primary, oracle);
  EXPECT_TRUE(backupDamaged.backup.empty());
}

// Rewrites the primary entry array's CRC in the header, so that only the change under test
// stands between the table and the reader.
void fixPrimaryArrayCrc(std::string& b) {
  const uint64_t bytes = uint64_t{le32(b, 512 + 80)} * le32(b, 512 + 84);
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(b.data() + kPrimaryArray), static_cast<uInt>(bytes));
  putLe32(b, 512 + 88, static_cast<uint32_t>(crc));
}

TEST(PartitionMapGptDamage, RefusedHeadersAndArraysMakeTheMapInvalid) {
  QM_REQUIRE_PROGRAM("sgdisk");
  const std::string pristine = qmtest::read_file(gptImage());
  struct Case {
    std::string what;
    std::function<void(std::string&)> damage;
    // Whether the backup is still listed. Without a protective MBR the table is not looked for at
    // all, so both lists are empty; a fault in the primary header or array alone leaves the backup
    // readable.
    bool backupListed;
  } cases[] = {
      {"no protective entry", [](std::string& b) { b[446 + 4] = 0x83; }, false},
      {"no boot signature", [](std::string& b) { b[511] = 0; }, false},
      {"signature", [](std::string& b) { b[512] = 'X'; }, true},
      {"revision", [](std::string& b) { putLe32(b, 512 + 8, 0x20000); }, true},
      {"header size 91", [](std::string& b) { putLe32(b, 512 + 12, 91); }, true},
      {"entry array not at LBA 2", [](std::string& b) { putLe64(b, 512 + 72, 3); }, true},
      {"entry size 64",
       [](std::string& b) {
         // The CRC is renewed for 128 * 64 = 8192 bytes, so it is the entry size that gets the
         // table refused and not the checksum.
         putLe32(b, 512 + 84, 64);
         fixPrimaryArrayCrc(b);
       },
       true},
      {"entry size 0",
       [](std::string& b) {
         // A size of zero makes the array empty and its CRC that of no bytes, so the checksum
         // alone would let it pass.
         putLe32(b, 512 + 84, 0);
         fixPrimaryArrayCrc(b);
       },
       true},
      {"array of 2^64 bytes",
       [](std::string& b) {
         // The product of the two fields is 2^64 - 2^33 + 1, which only just fits 64 bits. The
         // reader has to refuse it without reading or allocating that much.
         putLe32(b, 512 + 80, 0xFFFFFFFF);
         putLe32(b, 512 + 84, 0xFFFFFFFF);
       },
       true},
      {"array past the disk's end",
       [](std::string& b) {
         // 0x100000 entries of 128 bytes are 128 MiB, eight times the size of the disk.
         putLe32(b, 512 + 80, 0x100000);
         putLe32(b, 512 + 84, 128);
       },
       true},
      {"entry array CRC", [](std::string& b) { putLe32(b, 512 + 88, le32(b, 512 + 88) + 1); }, true},
      {"alternate LBA that overflows", [](std::string& b) { b[kPrimaryArray] ^= 1; putLe64(b, 512 + 32, UINT64_MAX / 2); }, false},
  };
  for (const Case& c : cases) {
    // Each case damages its own copy, so the changes do not add up.
    std::string bytes = pristine;
    c.damage(bytes);
    GPTPartitionMap map(openMemory(std::move(bytes)));
    EXPECT_FALSE(map.valid) << c.what;
    EXPECT_TRUE(map.primary.empty()) << c.what;
    // Four entries are in use: 1, 2, 4 and 5.
    EXPECT_EQ(map.backup.size(), c.backupListed ? 4u : 0u) << c.what;
  }
}

// Entries the reader skips or whose names it cannot decode, written over sgdisk's entries.
TEST(PartitionMapGptDamage, EntriesAreSkippedOrGiveEmptyNames) {
  QM_REQUIRE_PROGRAM("sgdisk");
  std::string bytes = qmtest::read_file(gptImage());
  // Entries count from 0 here, so entry(3) is partition 4 and entry(4) partition 5; entry(2) is
  // the unused one. Within an entry the first block is at 32, the last at 40 and the name, 36
  // UTF-16 units, at 56.
  auto entry = [](int i) { return kPrimaryArray + 128 * i; };
  putLe64(bytes, entry(0) + 32, 0);                                 // first LBA 0: skipped
  putLe64(bytes, entry(1) + 32, le64(bytes, entry(1) + 40) + 1);    // first past last: skipped
  putLe16(bytes, entry(3) + 56, 0xD800);                            // unpaired surrogate
  // The old name "Recovery HD" is longer than the new one, so without this its last three
  // characters would follow the eight written below.
  for (int u = 0; u < 36; ++u) putLe16(bytes, entry(4) + 56 + 2 * u, 0);
  const char16_t eight[] = u"NAMEOK\u00e9!";
  for (int u = 0; u < 8; ++u) putLe16(bytes, entry(4) + 56 + 2 * u, static_cast<uint16_t>(eight[u]));
  putLe64(bytes, entry(4) + 32, 100);
  putLe64(bytes, entry(4) + 40, 100);  // one block: listed
  // This comes after the last change to an entry; otherwise the checksum would get the whole array
  // refused instead of single entries skipped.
  fixPrimaryArrayCrc(bytes);

  GPTPartitionMap map(openMemory(bytes));
  EXPECT_TRUE(map.valid);
  // Partitions 1 and 2 are skipped and entry 3 is unused, which leaves 4 and 5. A name that cannot
  // be decoded costs the name but not the partition.
  ASSERT_EQ(map.primary.size(), 2u);
  EXPECT_EQ(map.primary[0].name, "");
  EXPECT_EQ(map.primary[1].name, "NAMEOK\xC3\xA9!");
  EXPECT_EQ(map.primary[1].firstLBA, 100u);
}

// ---------------------------------------------------------------------------------------------
// MBR with extended boot records

constexpr uint64_t kExtendedStart = 6144;

// Two primaries around an extended partition with three logical ones, as sfdisk writes them.
std::string makeMbrImage(qmtest::TempDir& dir) {
  const std::string path = dir.file("mbr.img");
  // The extended partition runs from sector 6144 to 22527. The last three lines start inside it,
  // so they become logical partitions 5 to 7, while the line of type c stays primary partition 3.
  shell("truncate -s 16M " + path +
        " && printf 'start=2048,size=4096,type=83,bootable\\n"
        "start=" + std::to_string(kExtendedStart) + ",size=16384,type=5\\n"
        "start=24576,size=4096,type=c\\n"
        "start=8192,size=2048,type=83\\n"
        "start=12288,size=1024,type=7\\n"
        "start=16384,size=4096,type=b\\n' | sfdisk -q " + path);
  return path;
}

// The partitions in the reader's order: MBR entries in place, each extended one replaced by
// its logical partitions in chain order.
std::vector<OraclePartition> mbrOracleInReaderOrder(const std::vector<OraclePartition>& oracle) {
  std::vector<OraclePartition> primaries, logicals, ordered;
  // Numbers 1 to 4 are the slots of the MBR itself; logical partitions count from 5.
  for (const OraclePartition& p : oracle) (p.number <= 4 ? primaries : logicals).push_back(p);
  for (const OraclePartition& p : primaries) {
    // Both spellings of the type are accepted, with and without the 0x prefix. For makeMbrImage
    // the resulting order is 1, 5, 6, 7, 3.
    if (p.type == "5" || p.type == "0x5") {
      ordered.insert(ordered.end(), logicals.begin(), logicals.end());
    } else {
      ordered.push_back(p);
    }
  }
  return ordered;
}

// Puts the oracle's list into the reader's order first, so the lists of sfdisk and partx can be
// passed as they come. The list lengths are asserted before the loop indexes both.
void expectMbrMatches(const MBRPartitionMap& map, const std::vector<OraclePartition>& oracle) {
  const std::vector<OraclePartition> ordered = mbrOracleInReaderOrder(oracle);
  ASSERT_EQ(map.partitions.size(), ordered.size());
  for (size_t i = 0; i < ordered.size(); ++i) {
    EXPECT_EQ(map.partitions[i].startSector, ordered[i].start) << ordered[i].number;
    EXPECT_EQ(map.partitions[i].sectorCount, ordered[i].size) << ordered[i].number;
    EXPECT_EQ(map.partitions[i].type, std::stoul(ordered[i].type, nullptr, 16)) << ordered[i].number;
  }
}

class PartitionMapMbr : public testing::TestWithParam<StreamKind> {};

TEST_P(PartitionMapMbr, MatchesSfdiskAndPartx) {
  QM_REQUIRE_PROGRAM("sfdisk");
  qmtest::TempDir dir;
  const std::string image = makeMbrImage(dir);
  MBRPartitionMap map(openStream(image, GetParam()));
  EXPECT_TRUE(map.valid);
  const qmtest::SfdiskDump oracle = qmtest::sfdisk_dump(image);
  ASSERT_EQ(oracle.label, "dos");
  // Six with the extended partition; expectMbrMatches drops that one, so the reader must list
  // five.
  ASSERT_EQ(oracle.partitions.size(), 6u);
  expectMbrMatches(map, oracle.partitions);
  expectMbrMatches(map, qmtest::partx_show(image));
}

INSTANTIATE_TEST_SUITE_P(Streams, PartitionMapMbr, testing::Values(StreamKind::file, StreamKind::rawDisk));

// Byte offset of MBR entry i in the boot sector at `sector`.
size_t mbrEntry(uint64_t sector, int i) { return sector * 512 + 446 + 16 * i; }

TEST(PartitionMapMbrDamage, RefusedSectorsAndEntries) {
  QM_REQUIRE_PROGRAM("sfdisk");
  qmtest::TempDir dir;
  const std::string pristine = qmtest::read_file(makeMbrImage(dir));
  struct Case {
    std::string what;
    std::function<void(std::string&)> damage;
    bool valid;
    // The undamaged image lists 5. An entry that is refused drops out alone and leaves 4, with the
    // map still valid. Losing the extended entry or its first boot record costs all three logical
    // partitions and leaves the 2 primaries.
    size_t listed;
  } cases[] = {
      {"byte 511 not 0xAA", [](std::string& b) { b[511] = 0x55; }, false, 0},
      {"byte 510 not 0x55", [](std::string& b) { b[510] = 0; }, false, 0},
      {"all four entries empty", [](std::string& b) { std::memset(b.data() + 446, 0, 64); }, false, 0},
      {"unknown status byte", [](std::string& b) { b[mbrEntry(0, 0)] = 0x12; }, true, 4},
      {"zero start", [](std::string& b) { putLe32(b, mbrEntry(0, 0) + 8, 0); }, true, 4},
      {"zero length", [](std::string& b) { putLe32(b, mbrEntry(0, 2) + 12, 0); }, true, 4},
      {"ends past the disk", [](std::string& b) { putLe32(b, mbrEntry(0, 2) + 12, 0xFFFFFFFF); }, true, 4},
      {"extended entry past the disk", [](std::string& b) { putLe32(b, mbrEntry(0, 1) + 8, 0xFFFFFFF0); }, true, 2},
      {"first EBR without signature", [](std::string& b) { b[kExtendedStart * 512 + 511] = 0; }, true, 2},
  };
  for (const Case& c : cases) {
    std::string bytes = pristine;
    c.damage(bytes);
    MBRPartitionMap map(openMemory(std::move(bytes)));
    EXPECT_EQ(map.valid, c.valid) << c.what;
    EXPECT_EQ(map.partitions.size(), c.listed) << c.what;
  }
}

TEST(PartitionMapMbrDamage, ChainThatLoopsEndsAsAnInvalidMap) {
  QM_REQUIRE_PROGRAM("sfdisk");
  qmtest::TempDir dir;
  const std::string pristine = qmtest::read_file(makeMbrImage(dir));
  // sfdisk's EBRs: the first at the extended partition's start, each linking the next through
  // its second entry, relative to that start; the last has no link.
  const uint64_t ebr2 = kExtendedStart + le32(pristine, mbrEntry(kExtendedStart, 1) + 8);
  const uint64_t ebr3 = kExtendedStart + le32(pristine, mbrEntry(ebr2, 1) + 8);
  struct Case {
    std::string what;
    uint64_t ebr;       // whose second entry becomes a link
    uint32_t relative;  // to this EBR, relative to the extended partition
  } cases[] = {
      {"back to the second", ebr3, static_cast<uint32_t>(ebr2 - kExtendedStart)},
      {"to itself", ebr2, static_cast<uint32_t>(ebr2 - kExtendedStart)},
  };
  for (const Case& c : cases) {
    std::string bytes = pristine;
    const size_t link = mbrEntry(c.ebr, 1);
    // The last record has no link, so type and length are copied from a working one; with an empty
    // entry the chain would simply end there. The line after this one then turns the link to its
    // new target.
    std::memcpy(bytes.data() + link, pristine.data() + mbrEntry(kExtendedStart, 1), 16);  // a well-formed link
    putLe32(bytes, link + 8, c.relative);
    MBRPartitionMap map(openMemory(std::move(bytes)));
    EXPECT_FALSE(map.valid) << c.what;
    // Partitions read before the loop was noticed stay listed. How many that is depends on when
    // the reader stops, so only a lower bound is checked.
    EXPECT_GE(map.partitions.size(), 2u) << c.what;
  }
}

// A disk of `length` bytes that reads as zeros except for the sectors it is given.
class SparseDisk : public KV::ByteStream {
 public:
  explicit SparseDisk(uint64_t length) : length_(length) {}
  uint64_t _length() override { return length_; }
  // The position is stored even when it lies past the end, and the result then says so. The end
  // itself is a valid position, from which a read gives 0 bytes.
  bool _seek(uint64_t p) override {
    cursor_ = p;
    return p <= length_;
  }
  int64_t _read(void* buffer, uint64_t count) override {
    // The cursor is capped at the length before the subtraction, which would otherwise wrap round
    // when it lies past the end. With a length of 1024, a cursor of 1000 and a count of 100, n is
    // 24.
    const uint64_t n = std::min(count, length_ - std::min(cursor_, length_));
    auto* out = static_cast<char*>(buffer);
    for (uint64_t i = 0; i < n; ++i) {
      // Looked up by absolute byte position, so a read may start inside a sector and cross into
      // others. Sectors not in the map read as zeros and take no memory.
      auto found = sectors.find((cursor_ + i) / 512);
      out[i] = found == sectors.end() ? 0 : found->second[(cursor_ + i) % 512];
    }
    cursor_ += n;
    return static_cast<int64_t>(n);
  }
  // Keyed by sector number. Each string must hold a full 512 bytes, because _read indexes it
  // without checking its length.
  std::map<uint64_t, std::string> sectors;

 private:
  uint64_t length_;
  uint64_t cursor_ = 0;
};

// A boot sector with one entry in slot 0 and, when `link` is set, an extended one in slot 1.
std::string bootSector(uint8_t type, uint32_t start, uint32_t count, std::optional<std::pair<uint32_t, uint32_t>> link = {}) {
  std::string b(512, '\0');
  b[446 + 4] = static_cast<char>(type);
  putLe32(b, 446 + 8, start);
  putLe32(b, 446 + 12, count);
  if (link) {
    b[462 + 4] = 5;
    putLe32(b, 462 + 8, link->first);
    putLe32(b, 462 + 12, link->second);
  }
  b[510] = 0x55;
  b[511] = static_cast<char>(0xAA);
  return b;
}

// On a disk of 8 TiB a logical partition's absolute start can pass 32 bits, which its record
// cannot hold: the map is invalid rather than wrong.
TEST(PartitionMapMbrDamage, LogicalStartBeyond32BitsMakesTheMapInvalid) {
  // 8 TiB are 2^34 sectors, so a start past 2^32 still lies on the disk and cannot be refused for
  // being outside it.
  auto disk = std::make_shared<SparseDisk>(8ull << 40);
  const uint32_t extended = 0xFFFFF000;
  disk->sectors[0] = bootSector(5, extended, 0x10000000);
  // 0xFFFFF000 + 0x2000 = 0x100001000, which needs 33 bits. Cut to 32 it would be 0x1000, a
  // plausible but wrong start.
  disk->sectors[extended] = bootSector(0x83, 0x2000, 0x1000);  // starts past 2^32
  ASSERT_TRUE(disk->open(KV::ByteStream::kRead));
  MBRPartitionMap map(disk);
  EXPECT_FALSE(map.valid);
  EXPECT_TRUE(map.partitions.empty());

  // The same chain below 2^32 is read whole.
  auto small = std::make_shared<SparseDisk>(8ull << 40);
  small->sectors[0] = bootSector(5, 0x1000, 0x100000);
  // The partition's start counts from its own boot record, 0x1000 + 0x800 = 0x1800. The link
  // counts from the extended partition, 0x1000 + 0x2000 = 0x3000, where the next record is placed.
  small->sectors[0x1000] = bootSector(0x83, 0x800, 0x1000, std::pair{0x2000u, 0x2000u});
  small->sectors[0x3000] = bootSector(0x7, 0x800, 0x1000);
  ASSERT_TRUE(small->open(KV::ByteStream::kRead));
  MBRPartitionMap whole(small);
  EXPECT_TRUE(whole.valid);
  ASSERT_EQ(whole.partitions.size(), 2u);
  EXPECT_EQ(whole.partitions[0].startSector, 0x1800u);
  // The second record lies at 0x3000, and its partition 0x800 sectors further on.
  EXPECT_EQ(whole.partitions[1].startSector, 0x3800u);
  EXPECT_EQ(whole.partitions[1].type, 7);
}

// ---------------------------------------------------------------------------------------------
// Apple partition map

TEST(PartitionMapApm, MatchesPartxOnAMapMadeByParted) {
  QM_REQUIRE_PROGRAM("parted");
  qmtest::TempDir dir;
  const std::string image = dir.file("apm.img");
  // The inner double quotes are for parted, which splits its command line again; the shell removes
  // only the single ones.
  shell("truncate -s 32M " + image + " && parted -s " + image +
        " mklabel mac mkpart HFS hfs+ 1MiB 9MiB mkpart '\"Recovery HD\"' hfs+ 9MiB 20MiB");
  for (StreamKind kind : {StreamKind::file, StreamKind::rawDisk}) {
    APMPartitionMap map(openStream(image, kind));
    EXPECT_TRUE(map.valid);
    EXPECT_EQ(map.blockSize, 512u);
    // 32 MiB in blocks of 512 bytes are 65536 blocks.
    EXPECT_EQ(map.blockCount, (32u << 20) / 512);
    const std::vector<OraclePartition> oracle = qmtest::partx_show(image);
    ASSERT_EQ(map.partitions.size(), oracle.size());
    for (size_t i = 0; i < oracle.size(); ++i) {
      EXPECT_EQ(map.partitions[i].startBlock, oracle[i].start) << i;
      EXPECT_EQ(map.partitions[i].blockCount, oracle[i].size) << i;
      EXPECT_EQ(map.partitions[i].type, oracle[i].type) << i;
      EXPECT_EQ(map.partitions[i].name, oracle[i].name) << i;
      // An Apple map has no count in one central place: each entry repeats the number of entries
      // in the map.
      EXPECT_EQ(map.partitions[i].mapEntries, oracle.size()) << i;
    }
  }
}

struct ApmEntry {
  // The last two parameters have defaults that make a well-formed entry, so a table row names them
  // only to break the map.
  ApmEntry(std::string name_, std::string type_, uint32_t start_, uint32_t count_,
           std::optional<uint32_t> mapEntries_ = {}, std::string signature_ = "PM")
      : name(std::move(name_)), type(std::move(type_)), start(start_), count(count_), mapEntries(mapEntries_),
        signature(std::move(signature_)) {}
  std::string name, type;
  uint32_t start, count;
  std::optional<uint32_t> mapEntries;  // the entry's count of map entries; default: the entries
  std::string signature;
};

// An Apple partition map of `blockSize`-byte blocks holding `entries` from block 1.
std::string makeApm(uint16_t blockSize, const std::vector<ApmEntry>& entries, uint32_t blockCount = 4096) {
  std::string b(uint64_t{blockSize} * (entries.size() + 2), '\0');
  b.replace(0, 2, "ER");
  put_be16(b, 2, blockSize);
  put_be32(b, 4, blockCount);
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t at = blockSize * (i + 1);
    b.replace(at, 2, entries[i].signature);
    // An entry without a count of its own gets the true number of entries, as a correct map would
    // have.
    put_be32(b, at + 4, entries[i].mapEntries.value_or(static_cast<uint32_t>(entries.size())));
    put_be32(b, at + 8, entries[i].start);
    put_be32(b, at + 12, entries[i].count);
    // Replaces as many bytes as it writes, so the length of the image does not change. The name
    // field is 32 bytes from offset 16 and the type follows at 48, so a longer name would run into
    // the type.
    b.replace(at + 16, entries[i].name.size(), entries[i].name);
    b.replace(at + 48, entries[i].type.size(), entries[i].type);
  }
  return b;
}

TEST(PartitionMapApm, SynthesisedMaps) {
  const ApmEntry map{"Apple", "Apple_partition_map", 1, 63};
  const ApmEntry hfs{"disk image", "Apple_HFS", 64, 1000};
  const ApmEntry free{"", "Apple_Free", 1064, 100};
  struct Case {
    std::string what;
    uint16_t blockSize;
    std::vector<ApmEntry> entries;
    bool valid;
    // A fault in block 0 or in the first entry leaves the list empty. A fault in a later entry
    // ends the list there, so the entries before it are still reported although the map is
    // invalid.
    size_t listed;
    // The count must be above the block size, so the row with 4096-byte blocks cannot use the
    // default of 4096 and gives 8192.
    uint32_t blockCount = 4096;
  } cases[] = {
      {"512-byte blocks", 512, {map, hfs, free}, true, 3},
      {"1024-byte blocks", 1024, {map, hfs, free}, true, 3},
      {"4096-byte blocks", 4096, {hfs, map}, true, 2, 8192},
      {"type in upper case", 512, {hfs, {"Apple", "APPLE_PARTITION_MAP", 1, 63}}, true, 2},
      {"no map entry", 512, {hfs, free}, false, 2},
      {"block size 768", 768, {map, hfs}, false, 0},
      {"block size 256", 256, {map, hfs}, false, 0},
      {"block count not above block size", 512, {map, hfs}, false, 0, 512},
      {"first entry counts 1", 512, {{"Apple", "Apple_partition_map", 1, 63, 1}}, false, 0},
      {"first entry not PM", 512, {{"Apple", "Apple_partition_map", 1, 63, {}, "XX"}, hfs}, false, 0},
      {"later entry with another count", 512, {map, hfs, {"", "Apple_Free", 1064, 100, 4}}, false, 2},
      {"later entry not PM", 512, {map, hfs, {"", "Apple_Free", 1064, 100, {}, "pm"}}, false, 2},
      {"count past the disk's end", 512,
       {{"Apple", "Apple_partition_map", 1, 63, 0xFFFFFFFF}, {"disk image", "Apple_HFS", 64, 1000, 0xFFFFFFFF}}, false, 2},
  };
  for (const Case& c : cases) {
    APMPartitionMap apm(openMemory(makeApm(c.blockSize, c.entries, c.blockCount)));
    EXPECT_EQ(apm.valid, c.valid) << c.what;
    // Asserted, because the loop below indexes the reader's list up to this number.
    ASSERT_EQ(apm.partitions.size(), c.listed) << c.what;
    for (size_t i = 0; i < c.listed; ++i) {
      EXPECT_EQ(apm.partitions[i].name, c.entries[i].name) << c.what;
      EXPECT_EQ(apm.partitions[i].type, c.entries[i].type) << c.what;
      EXPECT_EQ(apm.partitions[i].startBlock, c.entries[i].start) << c.what;
      EXPECT_EQ(apm.partitions[i].blockCount, c.entries[i].count) << c.what;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Opening a partition

TEST(PartitionMapOpen, WindowShowsThePartitionsBytes) {
  QM_REQUIRE_PROGRAM("sgdisk");
  qmtest::TempDir dir;
  const std::string image = dir.file("gpt.img");
  // Mark the partition's first and last bytes.
  std::string bytes = qmtest::read_file(gptImage());
  // The first partition begins at sector 2048, byte 1048576, and is 4 MiB long.
  const uint64_t start = 2048 * 512, length = 4 << 20;
  bytes.replace(start, 6, "FIRST.");
  bytes.replace(start + length - 5, 5, "LAST.");
  // The marks go into a copy, since other tests read the image behind gptImage().
  qmtest::write_file(image, bytes);

  auto disk = openStream(image, StreamKind::rawDisk);
  GPTPartitionMap map(disk);
  ASSERT_TRUE(map.valid);
  const GPTPartition& p = map.primary[0];
  // The window is given in bytes as offset and length, so the map's block numbers are multiplied
  // by its block size. The last block belongs to the partition, hence the + 1.
  auto partition = KV::openPartition(disk, {p.firstLBA * map.blockSize, (p.lastLBA - p.firstLBA + 1) * map.blockSize});
  EXPECT_TRUE(partition->isOpen);
  EXPECT_EQ(partition->mode, KV::ByteStream::kRead);
  EXPECT_EQ(partition->length, length);
  EXPECT_EQ(partition->blockSize, 512u);
  // The window asks for no alignment although the disk beneath reads whole blocks; the read of 5
  // bytes near the end relies on that.
  EXPECT_EQ(partition->alignment, 0u);
  char head[6], tail[10];
  ASSERT_EQ(partition->read(head, sizeof head), 6);
  EXPECT_EQ(std::string(head, 6), "FIRST.");
  ASSERT_TRUE(partition->seek(length - 5));
  // Ten bytes are asked for and five are left. The read must stop at the partition's end even
  // though the disk goes on after it.
  ASSERT_EQ(partition->read(tail, sizeof tail), 5);
  EXPECT_EQ(std::string(tail, 5), "LAST.");

  // A window that starts exactly at the disk's end is open but empty and reads 0 bytes; one that
  // starts a sector further on makes the read fail with -1.
  auto atTheEnd = KV::openPartition(disk, {kGptDiskBytes, 4096});
  EXPECT_TRUE(atTheEnd->isOpen);
  EXPECT_EQ(atTheEnd->read(head, sizeof head), 0);
  auto outside = KV::openPartition(disk, {kGptDiskBytes + 512, 4096});
  EXPECT_EQ(outside->read(head, sizeof head), -1);
}

}  // namespace
