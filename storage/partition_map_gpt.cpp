/*
 * Reads both copies of a GUID partition table while the object is constructed. The MBR decides
 * whether the primary is looked at, and the primary header says where the backup lies. Both copies
 * go through the same steps: read the header, check its fixed fields, then load and check the
 * entry array. Only the primary decides `valid`.
 */
#include "storage/partition_map_gpt.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include <utf8.h>

#include "foundation/little_endian.h"
#include "foundation/u8string.h"
#include "storage/partition_map_mbr.h"

namespace {

namespace le = KV::little_endian;

constexpr uint64_t kBlockRead = 512;
constexpr uint8_t kProtectiveType = 0xEE;
constexpr uint32_t kRevision = 0x10000;
constexpr uint32_t kMinHeaderSize = 92;
// The name starts at byte 56 and takes 72, so it ends exactly at 128. A smaller entry would let
// field reads run past the array.
constexpr uint32_t kMinEntrySize = 128;
constexpr size_t kNameUnits = 36;  // 72 bytes of UTF-16LE

// Header fields.
constexpr size_t kRevisionField = 8;
constexpr size_t kHeaderSizeField = 12;
constexpr size_t kAlternateLBA = 32;
constexpr size_t kEntryLBA = 72;
constexpr size_t kEntryCount = 80;
constexpr size_t kEntrySize = 84;
constexpr size_t kEntryArrayCRC = 88;

// Entry fields.
constexpr size_t kTypeGUID = 0;
constexpr size_t kUniqueGUID = 16;
constexpr size_t kFirstLBA = 32;
constexpr size_t kLastLBA = 40;
constexpr size_t kName = 56;

// A header that was never read is all zeros and fails at the signature.
bool headerLooksSound(const std::array<uint8_t, 92>& h) {
  return std::memcmp(h.data(), "EFI PART", 8) == 0 && le::get32(h.data() + kRevisionField) == kRevision &&
         le::get32(h.data() + kHeaderSizeField) >= kMinHeaderSize;
}

// The name stored as UTF-16LE up to its first zero unit, in UTF-8; empty when it is not valid
// UTF-16 (an unpaired surrogate).
std::string entryName(const uint8_t* p) {
  std::u16string units;
  for (size_t i = 0; i < kNameUnits; ++i) {
    const char16_t unit = static_cast<char16_t>(le::get16(p + 2 * i));
    if (unit == 0) break;
    units.push_back(unit);
  }
  try {
    std::string utf8;
    utf8::utf16to8(units.begin(), units.end(), std::back_inserter(utf8));
    return korvane::u8string(utf8).str();
  } catch (const std::exception&) {
    return std::string();
  }
}

}  // namespace

GPTPartitionMap::GPTPartitionMap(std::shared_ptr<KV::ByteStream> stream) {
  try {
    read(stream);
  } catch (const std::bad_alloc&) {
    // Memory can also run out while the backup is read. `valid` then goes back to false, though
    // `primary` keeps its entries.
    valid = false;
  }
}

void GPTPartitionMap::read(const std::shared_ptr<KV::ByteStream>& stream) {
  if (!stream) return;
  // Set before any header is read, since both readers turn an LBA into a byte offset with it.
  blockSize = stream->blockSize != 0 ? stream->blockSize : 512;
  const MBRPartitionMap mbr(stream);
  const bool isProtected = mbr.valid && std::any_of(mbr.partitions.begin(), mbr.partitions.end(),
                                                    [](const MBRPartition& p) { return p.type == kProtectiveType; });
  if (isProtected && readHeader(*stream, 1, primaryHeader) && headerLooksSound(primaryHeader) &&
      le::get64(primaryHeader.data() + kEntryLBA) == 2) {
    valid = readEntries(*stream, primaryHeader, primary);
  }
  // A primary header that was read but refused still supplies this LBA. One never read gives 0,
  // and block 0 must then pass the same signature check.
  if (readHeader(*stream, le::get64(primaryHeader.data() + kAlternateLBA), backupHeader) &&
      headerLooksSound(backupHeader)) {
    readEntries(*stream, backupHeader, backup);
  }
}

bool GPTPartitionMap::readHeader(KV::ByteStream& stream, uint64_t lba, std::array<uint8_t, 92>& header) {
  uint8_t block[kBlockRead];
  uint64_t at = 0;
  // A product beyond 64 bits counts as unreadable. On failure `header` keeps what it held.
  if (__builtin_mul_overflow(lba, uint64_t{blockSize}, &at) || !KV::readFully(stream, at, block, sizeof block)) {
    return false;
  }
  std::memcpy(header.data(), block, header.size());
  return true;
}

bool GPTPartitionMap::readEntries(KV::ByteStream& stream, const std::array<uint8_t, 92>& header,
                                  std::vector<GPTPartition>& list) {
  const uint64_t count = le::get32(header.data() + kEntryCount);
  const uint64_t entrySize = le::get32(header.data() + kEntrySize);
  const uint64_t bytes = count * entrySize;  // both 32-bit: cannot wrap
  uint64_t at = 0;
  // Testing `at` against the length first keeps the subtraction from wrapping. The usual 128
  // entries of 128 bytes need 16384 bytes.
  if (entrySize < kMinEntrySize || bytes > kMaxEntryArrayBytes ||
      __builtin_mul_overflow(le::get64(header.data() + kEntryLBA), uint64_t{blockSize}, &at) ||
      at > stream.length || bytes > stream.length - at) {
    return false;
  }
  std::vector<uint8_t> array(bytes);
  if (bytes > 0 && !KV::readFully(stream, at, array.data(), bytes)) return false;
  // The whole array is checked before an entry is listed, so a mismatch adds nothing to `list`.
  // With no entries the CRC is 0, and the header must say so.
  if (crc32_z(0, array.data(), array.size()) != le::get32(header.data() + kEntryArrayCRC)) return false;

  for (uint64_t i = 0; i < count; ++i) {
    // Steps by the header's entry size, which may exceed 128.
    const uint8_t* e = array.data() + i * entrySize;
    GPTPartition p;
    p.firstLBA = le::get64(e + kFirstLBA);
    p.lastLBA = le::get64(e + kLastLBA);
    // Unused slots are skipped, so a position in `list` is not the slot number. The last LBA is
    // inclusive: 34 to 34 is one block.
    if (p.firstLBA == 0 || p.firstLBA > p.lastLBA) continue;
    std::memcpy(p.typeGUID.data(), e + kTypeGUID, 16);
    std::memcpy(p.uniqueGUID.data(), e + kUniqueGUID, 16);
    p.name = entryName(e + kName);
    list.push_back(std::move(p));
  }
  return true;
}
