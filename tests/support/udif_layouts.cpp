/*
 * Turns a disk's partition map into the block tables that the image writer takes. partition_layout
 * tries three map readers in turn; each returns nullopt when it finds no usable map, and otherwise
 * a list of Regions in 512-byte sectors, which may be unsorted, overlap or pass the disk's end.
 * tables_for then sorts and trims that list, fills the gaps and numbers the result, so the readers
 * leave those checks to it.
 */
#include "tests/support/udif_layouts.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "tests/support/big_endian.h"
#include "tests/support/partition_oracles.h"
#include "tests/support/utf8_text.h"

namespace qmtest::udif {
namespace {

struct Region {
  uint64_t first = 0;  // sectors
  uint64_t count = 0;
  std::string name;
  std::string content;  // the partition type shown in the table's name
};

std::string read_bytes(const ByteSource& disk, uint64_t offset, size_t length) {
  std::string bytes(length, '\0');
  disk.read(offset, bytes.data(), length);
  return bytes;
}

// Reads `width` bytes, at most 8, as a little-endian number, starting from the highest byte: 34 12
// gives 0x12, then 0x1234.
uint64_t le(const std::string& b, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::string guid_at(const std::string& b, size_t at) {
  std::array<uint8_t, 16> stored;
  std::memcpy(stored.data(), b.data() + at, stored.size());
  return guid_text(stored);
}

// GPT partition names are UTF-16LE; this keeps the Basic Multilingual Plane.
std::string utf16le_name(const std::string& b, size_t at, size_t units) {
  std::u32string name;
  for (size_t i = 0; i < units; ++i) {
    char32_t c = static_cast<char32_t>(le(b, at + 2 * i, 2));
    if (c == 0) break;
    name += c;
  }
  return utf8(name);
}

std::string c_string(const std::string& b, size_t at, size_t width) {
  std::string s = b.substr(at, width);
  return s.substr(0, s.find('\0'));
}

std::optional<std::vector<Region>> gpt_regions(const ByteSource& disk, uint64_t sectors) {
  std::string header = read_bytes(disk, kSectorSize, kSectorSize);
  if (header.compare(0, 8, "EFI PART") != 0) return std::nullopt;
  uint64_t entries_lba = le(header, 72, 8);
  uint64_t entry_count = le(header, 80, 4);
  uint64_t entry_size = le(header, 84, 4);
  uint64_t backup_lba = le(header, 32, 8);
  // The fields read below reach byte 56 + 2 * 36 = 128 of an entry, so a smaller entry size would
  // mix neighbouring entries. Sectors 0 and 1 hold the MBR and this header, so the entries can't
  // start before sector 2.
  if (entry_size < 128 || entry_count > 4096 || entries_lba < 2) return std::nullopt;
  // Rounds up to whole sectors: 128 entries of 128 bytes are 16384 bytes, or 32 sectors.
  uint64_t table_sectors = (entry_count * entry_size + kSectorSize - 1) / kSectorSize;

  std::vector<Region> regions = {{0, 1, "Protective Master Boot Record", "MBR"},
                                 {1, 1, "GPT Header", "Primary GPT Header"},
                                 {entries_lba, table_sectors, "GPT Partition Data", "Primary GPT Table"}};
  std::string entries = read_bytes(disk, entries_lba * kSectorSize, entry_count * entry_size);
  for (uint64_t i = 0; i < entry_count; ++i) {
    size_t at = i * entry_size;
    std::string type = guid_at(entries, at);
    if (type == "00000000-0000-0000-0000-000000000000") continue;
    uint64_t first = le(entries, at + 32, 8), last = le(entries, at + 40, 8);
    if (last < first) continue;
    if (type == "48465300-0000-11AA-AA11-00306543ECAC") type = "Apple_HFS";
    // `last` is inclusive, so an entry from 40 to 49 has 10 sectors.
    regions.push_back({first, last - first + 1, utf16le_name(entries, at + 56, 36), type});
  }
  if (backup_lba > 0 && backup_lba < sectors) {
    std::string backup = read_bytes(disk, backup_lba * kSectorSize, kSectorSize);
    // If the backup header is unreadable, its entries are taken to lie right before it: a header
    // at sector 999 and a 32-sector table give 967.
    uint64_t backup_entries = backup.compare(0, 8, "EFI PART") == 0 ? le(backup, 72, 8) : backup_lba - table_sectors;
    regions.push_back({backup_entries, table_sectors, "GPT Partition Data", "Backup GPT Table"});
    regions.push_back({backup_lba, 1, "GPT Header", "Backup GPT Header"});
  }
  return regions;
}

std::optional<std::vector<Region>> apm_regions(const ByteSource& disk) {
  std::string ddm = read_bytes(disk, 0, kSectorSize);
  if (ddm.compare(0, 2, "ER") != 0) return std::nullopt;
  uint64_t block = be16(ddm, 2);
  if (block < kSectorSize || block % kSectorSize != 0) return std::nullopt;
  // The map counts in its own block size, while Regions count in 512-byte sectors. With 2048-byte
  // blocks the scale is 4, and a partition at block 10 starts at sector 40.
  uint64_t scale = block / kSectorSize;
  std::string first = read_bytes(disk, block, kSectorSize);
  if (first.compare(0, 2, "PM") != 0) return std::nullopt;
  uint64_t count = std::min<uint64_t>(be32(first, 4), 4096);
  std::vector<Region> regions = {{0, scale, "Driver Descriptor Map", "DDM"}};
  for (uint64_t i = 0; i < count; ++i) {
    // Block 0 holds the driver descriptor, so entry i lies in block i + 1. A missing signature
    // ends the map early, whatever count the first entry gave.
    std::string e = read_bytes(disk, (i + 1) * block, kSectorSize);
    if (e.compare(0, 2, "PM") != 0) break;
    regions.push_back({be32(e, 8) * scale, be32(e, 12) * scale, c_string(e, 16, 32), c_string(e, 48, 32)});
  }
  return regions;
}

std::string mbr_content(unsigned type) {
  switch (type) {
    case 0x07: return "Windows_NTFS";
    case 0x0B:
    case 0x0C: return "Windows_FAT_32";
    case 0x0E: return "Windows_FAT_16";
    case 0x83: return "Linux";
    case 0xAF: return "Apple_HFS";
  }
  char text[16];
  std::snprintf(text, sizeof text, "MBR_0x%02X", type);
  return text;
}

std::optional<std::vector<Region>> mbr_regions(const ByteSource& disk) {
  std::string mbr = read_bytes(disk, 0, kSectorSize);
  if (static_cast<unsigned char>(mbr[510]) != 0x55 || static_cast<unsigned char>(mbr[511]) != 0xAA)
    return std::nullopt;
  std::vector<Region> regions = {{0, 1, "Master Boot Record", "MBR"}};
  for (int i = 0; i < 4; ++i) {
    size_t at = 446 + 16 * i;
    unsigned type = static_cast<unsigned char>(mbr[at + 4]);
    uint64_t first = le(mbr, at + 8, 4), count = le(mbr, at + 12, 4);
    if (type != 0 && count != 0) regions.push_back({first, count, "", mbr_content(type)});
  }
  // The 55 AA signature also ends the boot sector of a bare FAT volume, so without a usable
  // partition entry this isn't taken for a partition map.
  if (regions.size() == 1) return std::nullopt;
  return regions;
}

// Sorts the regions, drops what overlaps an earlier one, cuts what passes the disk's end, fills
// the gaps with free stretches and numbers them the way the platform's tool does.
std::vector<TableLayout> tables_for(std::vector<Region> regions, uint64_t sectors) {
  // A stable sort keeps the readers' order among regions with the same start, so the one listed
  // first stays and the later ones are dropped as overlaps.
  std::stable_sort(regions.begin(), regions.end(), [](const Region& a, const Region& b) { return a.first < b.first; });
  std::vector<Region> covered;
  // The first sector not covered yet. For regions 0-0, 40-49 and 45-59 on 100 sectors, the loop
  // adds free space 1-39 before the second, drops the third, and leaves 50-99 for the free stretch
  // after the loop.
  uint64_t at = 0;
  for (Region r : regions) {
    if (r.first < at || r.first >= sectors || r.count == 0) continue;
    if (r.first > at) covered.push_back({at, r.first - at, "", "Apple_Free"});
    r.count = std::min(r.count, sectors - r.first);
    covered.push_back(r);
    at = r.first + r.count;
  }
  if (at < sectors) covered.push_back({at, sectors - at, "", "Apple_Free"});

  std::vector<TableLayout> tables;
  for (size_t n = 0; n < covered.size(); ++n) {
    TableLayout t;
    t.first_sector = covered[n].first;
    t.sector_count = covered[n].count;
    t.name = covered[n].name + " (" + covered[n].content + " : " + std::to_string(n) + ")";
    // IDs run one behind the partition numbers: the first table has ID -1 and number 0.
    t.id = static_cast<int>(n) - 1;
    t.descriptor = static_cast<uint32_t>(n);
    t.free_space = covered[n].content == "Apple_Free";
    tables.push_back(std::move(t));
  }
  return tables;
}

}  // namespace

std::vector<TableLayout> whole_disk_layout(uint64_t sectors, const std::string& content) {
  TableLayout t;
  t.sector_count = sectors;
  t.name = "whole disk (" + content + " : 0)";
  t.id = 0;
  t.descriptor = 0xFFFFFFFE;  // no partition map
  return {t};
}

std::optional<std::vector<TableLayout>> partition_layout(const ByteSource& disk) {
  uint64_t sectors = (disk.size() + kSectorSize - 1) / kSectorSize;
  if (sectors < 2) return std::nullopt;
  // GPT must come before MBR: a GPT disk also carries a protective MBR, which mbr_regions would
  // accept as a single partition.
  std::optional<std::vector<Region>> regions = gpt_regions(disk, sectors);
  if (!regions) regions = apm_regions(disk);
  if (!regions) regions = mbr_regions(disk);
  if (!regions) return std::nullopt;
  return tables_for(std::move(*regions), sectors);
}

}  // namespace qmtest::udif
