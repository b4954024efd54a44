#include "storage/disk_image_udif.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "foundation/big_endian.h"
#include "foundation/log.h"
#include "foundation/property_list.h"
#include "storage/udif_chunk_decoder.h"

namespace KV {
namespace {

namespace be = KV::big_endian;

constexpr uint64_t kSectorBytes = 512;

// Trailer ("koly") layout and the values it must hold.
constexpr uint64_t kTrailerSize = 512;
constexpr uint32_t kTrailerVersion = 4;
constexpr uint64_t kTrailerVersionField = 4;
constexpr uint64_t kTrailerHeaderSizeField = 8;
constexpr uint64_t kTrailerXmlOffset = 216;
constexpr uint64_t kTrailerXmlLength = 224;
constexpr uint64_t kTrailerSectorCount = 492;

[[noreturn]] void invalid() { throw std::invalid_argument("invalid disk image"); }

}  // namespace

DiskImageUDIF::DiskImageUDIF(std::shared_ptr<ByteStream> stream) : stream_(std::move(stream)) {
  try {
    readTrailerAndTables();
  } catch (const std::bad_alloc&) {
    invalid();
  }
}

void DiskImageUDIF::readTrailerAndTables() {
  if (!stream_) invalid();
  const uint64_t fileLength = stream_->_length();
  if (fileLength < kTrailerSize) invalid();
  uint8_t trailer[kTrailerSize];
  if (!readFully(*stream_, fileLength - kTrailerSize, trailer, kTrailerSize)) invalid();
  const uint64_t xmlOffset = be::get64(trailer + kTrailerXmlOffset);
  const uint64_t xmlLength = be::get64(trailer + kTrailerXmlLength);
  const uint64_t sectors = be::get64(trailer + kTrailerSectorCount);
  if (std::memcmp(trailer, "koly", 4) != 0 || be::get32(trailer + kTrailerVersionField) != kTrailerVersion ||
      be::get32(trailer + kTrailerHeaderSizeField) != kTrailerSize || xmlOffset == 0 || xmlLength == 0 ||
      sectors == 0) {
    invalid();
  }
  // The property list must lie inside the file before anything is allocated for it, and the
  // disk's length in bytes must fit in 64 bits.
  if (xmlOffset > fileLength || xmlLength > fileLength - xmlOffset || sectors > UINT64_MAX / kSectorBytes) {
    invalid();
  }

  std::vector<char> xml(xmlLength);
  if (!readFully(*stream_, xmlOffset, xml.data(), xmlLength)) invalid();
  const PropertyList root(xml.data(), xml.size());
  xml = std::vector<char>();
  const PropertyList blkx = root["resource-fork"]["blkx"];
  if (!root.is_dictionary() || !root["resource-fork"].is_dictionary() || !blkx.is_array()) invalid();

  for (const PropertyList& entry : *blkx.array()) {
    const PropertyList data = entry["Data"];
    if (!data.is_data()) invalid();
    UDIFBlockTable table;
    if (!readUDIFBlockTable(*data.data(), table)) invalid();
    tables_.push_back(std::move(table));
  }
  sectorCount_ = sectors;
  imageSize_ = xmlOffset + xmlLength + kTrailerSize;
}

bool DiskImageUDIF::readSector(uint64_t sector, void* buffer, uint64_t length) {
  if (buffer == nullptr || length != kSectorBytes) {
    KV::log::write(7, "%s: Invalid input (sector=%llu)", "readSector", static_cast<unsigned long long>(sector));
    return false;
  }
  if (sector >= sectorCount_) {
    KV::log::write(7, "%s: Invalid sector %llu (numSectors=%llu)", "readSector", static_cast<unsigned long long>(sector),
                   static_cast<unsigned long long>(sectorCount_));
    return false;
  }

  return copyRun(sector, 1, static_cast<uint8_t*>(buffer)) == 1;
}

int64_t DiskImageUDIF::readSectors(uint64_t first, uint64_t count, void* buffer) {
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t done = 0;
  for (uint64_t sector = first; done < count && sector < sectorCount_;) {
    const int64_t n = copyRun(sector, std::min(count - done, sectorCount_ - sector), out);
    if (n < 0) return -1;
    done += static_cast<uint64_t>(n);
    sector += static_cast<uint64_t>(n);
    out += static_cast<uint64_t>(n) * kSectorBytes;
  }
  return static_cast<int64_t>(done);
}

int64_t DiskImageUDIF::copyRun(uint64_t sector, uint64_t most, uint8_t* out) {
  size_t t = kNone, c = kNone;
  if (!findChunk(sector, t, c)) {
    KV::log::write(7, "%s: Can't find sector %llu", "readUDIFSector_", static_cast<unsigned long long>(sector));
    return -1;
  }
  const UDIFBlockTable& table = tables_[t];
  const UDIFChunk& chunk = table.chunks[c];
  // Every sector up to the end of the chunk (within its table) comes from the same chunk, as it
  // would one sector at a time: the chunk is remembered once read.
  const uint64_t inChunk = sector - table.firstSector - chunk.firstSector;
  const uint64_t run = std::min({most, chunk.sectorCount - inChunk, table.sectorCount - (sector - table.firstSector)});
  if (chunk.type == kUDIFZeroFill || chunk.type == kUDIFFree) {
    lastZeroTable_ = t;
    lastZeroChunk_ = c;
    std::memset(out, 0, run * kSectorBytes);
    return static_cast<int64_t>(run);
  }
  if (!chunk.hasData()) {
    KV::log::write(7, "%s: Unknown type 0x%08X", "readUDIFSector_", chunk.type);
    return -1;
  }
  const bool cached = t == lastTable_ && c == lastChunk_;
  if (!cached && inChunk == 0 && run == chunk.sectorCount) {
    // The caller wants the whole chunk: decode it straight into the caller's buffer and leave the
    // cache to the chunk it holds.
    return decodeChunk(t, c, sector, out) ? static_cast<int64_t>(run) : -1;
  }
  if (!cached && !fillCache(t, c, sector)) return -1;

  const uint64_t offset = inChunk * kSectorBytes;
  if (offset + run * kSectorBytes > cacheBytes_) {
    KV::log::write(7, "%s: Bad mem offset %u for sector %llu", "readUDIFSector_", static_cast<unsigned>(offset),
                   static_cast<unsigned long long>(sector));
    return -1;
  }
  std::memcpy(out, cache_.data() + offset, run * kSectorBytes);
  return static_cast<int64_t>(run);
}

bool DiskImageUDIF::remembered(size_t t, size_t c, uint64_t sector) const {
  return t != kNone && tables_[t].holds(sector) && tables_[t].chunks[c].holds(sector - tables_[t].firstSector);
}

bool DiskImageUDIF::findChunk(uint64_t sector, size_t& t, size_t& c) const {
  for (auto [table, chunk] : {std::pair{lastTable_, lastChunk_}, std::pair{lastZeroTable_, lastZeroChunk_}}) {
    if (remembered(table, chunk, sector)) {
      t = table;
      c = chunk;
      return true;
    }
  }
  for (size_t i = 0; i < tables_.size(); ++i) {
    if (!tables_[i].holds(sector)) continue;
    // The first table that holds the sector is the only one searched.
    const uint64_t relative = sector - tables_[i].firstSector;
    for (size_t j = 0; j < tables_[i].chunks.size(); ++j) {
      const UDIFChunk& chunk = tables_[i].chunks[j];
      if (chunk.type != kUDIFComment && chunk.type != kUDIFEnd && chunk.holds(relative)) {
        t = i;
        c = j;
        return true;
      }
    }
    return false;
  }
  return false;
}

bool DiskImageUDIF::decodeChunk(size_t t, size_t c, uint64_t sector, uint8_t* out) {
  const UDIFBlockTable& table = tables_[t];
  const UDIFChunk& chunk = table.chunks[c];
  if (decodeUDIFChunk(*stream_, table.dataOffset, chunk, out, chunk.sectorCount * kSectorBytes)) return true;
  KV::log::write(7, "%s: Didn't get data for sector %llu", "readUDIFSector_", static_cast<unsigned long long>(sector));
  return false;
}

bool DiskImageUDIF::fillCache(size_t t, size_t c, uint64_t sector) {
  const uint64_t bytes = tables_[t].chunks[c].sectorCount * kSectorBytes;  // bounded by the table check
  lastTable_ = lastChunk_ = kNone;
  cacheBytes_ = 0;
  if (cache_.size() < bytes) cache_.resize(bytes);
  if (!decodeChunk(t, c, sector, cache_.data())) return false;
  cacheBytes_ = bytes;
  lastTable_ = t;
  lastChunk_ = c;
  return true;
}

}  // namespace KV
