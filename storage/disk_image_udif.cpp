/*
 * Turns the bytes of a UDIF image into disk sectors. The constructor reads the trailer and block
 * tables, and reads then map a sector to a table, a chunk and an offset in that chunk. readSectors
 * first offers a read to the decode-ahead run and otherwise copies chunk by chunk with copyRun,
 * which fills zeros, decodes straight into the caller's buffer or goes through a one-chunk cache.
 * Both of copyRun's decoding paths end in decodeShared, which also hands the chunk's CRC to the
 * table checks. Call checkTablesAlong before decodeAheadFrom, because it ends a run already
 * started.
 */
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
#include "storage/udif_decode_ahead.h"

namespace KV {
namespace {

namespace be = KV::big_endian;

constexpr uint64_t kSectorBytes = 512;

// Trailer ("koly") layout and the values it must hold.
constexpr uint64_t kTrailerSize = 512;
constexpr uint32_t kTrailerVersion = 4;
// From here on the constants are byte offsets within the trailer. The highest is an 8-byte field,
// ending at 492 + 8 = 500, so it stays inside the 512 bytes read.
constexpr uint64_t kTrailerVersionField = 4;
constexpr uint64_t kTrailerHeaderSizeField = 8;
constexpr uint64_t kTrailerXmlOffset = 216;
constexpr uint64_t kTrailerXmlLength = 224;
constexpr uint64_t kTrailerMasterChecksum = 352;
constexpr uint64_t kTrailerSectorCount = 492;

[[noreturn]] void invalid() { throw std::invalid_argument("invalid disk image"); }

}  // namespace

DiskImageUDIF::DiskImageUDIF(std::shared_ptr<ByteStream> stream) : stream_(std::move(stream)) {
  try {
    readTrailerAndTables();
  } catch (const std::bad_alloc&) {
    // Some sizes allocated while parsing come from the image, so running out of memory is reported
    // like a malformed image and callers have one exception to handle for both.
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
    // The offset is compared first so that fileLength - xmlOffset cannot wrap. With a 10000-byte
    // file and an offset of 9000, a length of 2000 exceeds the 1000 bytes left and is refused.
    invalid();
  }

  std::vector<char> xml(xmlLength);
  if (!readFully(*stream_, xmlOffset, xml.data(), xmlLength)) invalid();
  const PropertyList root(xml.data(), xml.size());
  // Assigning an empty vector gives the memory back, which clear() would not, so the XML text is
  // not held while the tables are built.
  xml = std::vector<char>();
  const PropertyList blkx = root["resource-fork"]["blkx"];
  if (!root.is_dictionary() || !root["resource-fork"].is_dictionary() || !blkx.is_array()) invalid();

  for (const PropertyList& entry : *blkx.array()) {
    const PropertyList data = entry["Data"];
    if (!data.is_data()) invalid();
    UDIFBlockTable table;
    if (!readUDIFBlockTable(*data.data(), table)) invalid();
    // The position in tables_ is the table number used by Location, the cache and the checks, so
    // the property-list order must be kept.
    tables_.push_back(std::move(table));
  }
  sectorCount_ = sectors;
  imageSize_ = xmlOffset + xmlLength + kTrailerSize;
  masterChecksum_ = readUDIFChecksum(trailer + kTrailerMasterChecksum);
  disjoint_ = findDisjoint();
}

// Defined here because the header only declares UDIFDecodeAhead, and the unique_ptr to it needs
// the complete type to delete it.
DiskImageUDIF::~DiskImageUDIF() = default;

// Each pass continues from the CRC of the one before, so three tables give the CRC of one 12-byte
// sequence and their order matters. It uses the checksums stored in the tables and decodes no
// chunk, so a match says nothing about the chunk data.
UDIFCheck DiskImageUDIF::checkMasterChecksum() const {
  uint32_t crc = 0;
  for (const UDIFBlockTable& table : tables_) {
    uint8_t value[4];
    be::put32(value, table.checksum.value);
    crc = udifCRC32(value, sizeof value, crc);
  }
  return compareUDIFChecksum(masterChecksum_, crc);
}

void DiskImageUDIF::checkTablesAlong(uint64_t first, uint64_t count) {
  // Its threads read the checks: they end first.
  ahead_.reset();
  checks_ = std::make_unique<UDIFTableChecks>(tables_, first, count);
}

void DiskImageUDIF::noteChunk(size_t t, size_t c, const uint8_t* data, uint64_t bytes) {
  if (checks_ && checks_->wants(t)) checks_->record(t, c, udifCRC32(data, bytes));
}

bool DiskImageUDIF::findDisjoint() const {
  // Sector ranges [first, end) of the tables, and of each table's chunks within the table.
  using Range = std::pair<uint64_t, uint64_t>;
  // After sorting by start, comparing neighbours is enough: if no neighbours overlap, the ends
  // rise too and no distant pair can. Ends are exclusive, so [0,8) and [8,16) are disjoint, while
  // [0,8) and [4,6) overlap because 4 < 8. Empty ranges must be left out, since [5,5) after [0,8)
  // would count as an overlap.
  auto overlap = [](std::vector<Range>& ranges) {
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i)
      if (ranges[i].first < ranges[i - 1].second) return true;
    return false;
  };
  std::vector<Range> tables;
  for (const UDIFBlockTable& table : tables_) {
    if (table.sectorCount == 0) continue;
    // Sums that wrap only come from forged tables; such an image is simply not read ahead.
    uint64_t end = 0;
    if (__builtin_add_overflow(table.firstSector, table.sectorCount, &end)) return false;
    tables.emplace_back(table.firstSector, end);
    std::vector<Range> chunks;
    for (const UDIFChunk& chunk : table.chunks) {
      if (chunk.type == kUDIFComment || chunk.type == kUDIFEnd || chunk.sectorCount == 0) continue;
      if (__builtin_add_overflow(chunk.firstSector, chunk.sectorCount, &end)) return false;
      chunks.emplace_back(chunk.firstSector, end);
    }
    // Chunk sectors count from the start of their table, so they are compared within one table.
    // Chunks of different tables cannot collide once the tables are disjoint, because a lookup
    // also requires the table to hold the sector.
    if (overlap(chunks)) return false;
  }
  return !overlap(tables);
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

  // This goes past the decode-ahead run, the advance of the checks and nextSequential_, so
  // single-sector reads neither continue nor end a sequential run.
  return copyRun(sector, 1, static_cast<uint8_t*>(buffer)) == 1;
}

int64_t DiskImageUDIF::readSectors(uint64_t first, uint64_t count, void* buffer) {
  int64_t result = 0;
  if (!readAhead(first, count, buffer, result)) result = readRuns(first, count, static_cast<uint8_t*>(buffer));
  // The checks advance by the sectors actually delivered, which may be fewer than asked for at the
  // end of the disk. When a table fails, the call returns -1 although the buffer has already been
  // filled.
  if (result > 0 && checks_ && !checks_->advance(first, static_cast<uint64_t>(result))) {
    const size_t t = *checks_->failure();
    const UDIFCheck check = checks_->results()[t];
    KV::log::write(7, "%s: Table %zu checksum %08X, expected %08X", "readSectors", t, check.actual, check.stored.value);
    return -1;
  }
  return result;
}

// A read that passes the end of the disk is cut short: on 100 sectors, 20 from sector 90 return
// 10. A chunk that fails makes the whole call return -1, even after earlier chunks were copied,
// and leaves nextSequential_ as it was.
int64_t DiskImageUDIF::readRuns(uint64_t first, uint64_t count, uint8_t* out) {
  uint64_t done = 0;
  for (uint64_t sector = first; done < count && sector < sectorCount_;) {
    const int64_t n = copyRun(sector, std::min(count - done, sectorCount_ - sector), out);
    if (n < 0) return -1;
    done += static_cast<uint64_t>(n);
    sector += static_cast<uint64_t>(n);
    out += static_cast<uint64_t>(n) * kSectorBytes;
  }
  nextSequential_ = first + done;
  return static_cast<int64_t>(done);
}

bool DiskImageUDIF::readAhead(uint64_t first, uint64_t count, void* buffer, int64_t& result) {
  if (ahead_ && ahead_->position() != first) ahead_.reset();
  if (!ahead_) {
    // The threshold is 2048 sectors and applies to starting a run; one already at this position
    // also serves smaller reads. As nextSequential_ begins at 0, a large first read at sector 0
    // starts a run at once.
    const bool sequential = first == nextSequential_ && count >= kSequentialReadBytes / kSectorBytes;
    if (!sequential || !disjoint_ || first >= sectorCount_) return false;
    startAhead(first, 0);
  }
  result = ahead_->read(buffer, count);
  // A failed chunk is not remembered: a read again decodes it again, as any other read would.
  if (result < 0) ahead_.reset();
  // After a failure this is set past any sector that can start a run, so a retry goes through
  // readRuns and decodes again.
  nextSequential_ = result < 0 ? sectorCount_ + 1 : first + static_cast<uint64_t>(result);
  return true;
}

void DiskImageUDIF::startAhead(uint64_t first, unsigned threads) {
  // The chunks decoded ahead take the place of the cached one: a cache of a large chunk kept
  // beside them would hold as much again.
  cache_ = std::vector<uint8_t>();
  // The cache marks must go with the bytes. Otherwise copyRun would take the chunk for cached and
  // fail its length check. The zero-chunk marks can stay, as they refer to no stored bytes.
  cacheBytes_ = 0;
  lastTable_ = lastChunk_ = kNone;
  UDIFDecodeAhead::Options options;
  options.threads = threads;
  ahead_ = std::make_unique<UDIFDecodeAhead>(*this, first, sectorCount_ - first, options);
}

void DiskImageUDIF::decodeAheadFrom(uint64_t first, unsigned threads) {
  // A run already waiting at this sector is kept, whatever `threads` says.
  if (!disjoint_ || first >= sectorCount_ || (ahead_ && ahead_->position() == first)) return;
  startAhead(first, threads);
}

int64_t DiskImageUDIF::copyRun(uint64_t sector, uint64_t most, uint8_t* out) {
  size_t t = kNone, c = kNone;
  if (!findChunk(sector, t, c)) {
    KV::log::write(7, "%s: Can't find sector %llu", "readUDIFSector_", static_cast<unsigned long long>(sector));
    return -1;
  }
  const Location where = place(t, c, sector);
  const UDIFChunk& chunk = tables_[t].chunks[c];
  // Every sector up to the end of the chunk (within its table) comes from the same chunk, as it
  // would one sector at a time: the chunk is remembered once read.
  const uint64_t run = std::min(most, where.run);
  // Empty chunks have their own marks so that reading a gap does not displace the decoded chunk in
  // the cache.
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
  // decodeShared writes all the chunk's sectors, so the direct path needs room for all of them.
  // For a 512-sector chunk, a read of 1024 from its start qualifies; one starting 10 sectors in,
  // or ending early, uses the cache.
  if (!cached && where.inChunk == 0 && run == chunk.sectorCount) {
    // The caller wants the whole chunk: decode it straight into the caller's buffer and leave the
    // cache to the chunk it holds.
    return decodeShared(where, sector, out, stored_) ? static_cast<int64_t>(run) : -1;
  }
  if (!cached && !fillCache(t, c, sector)) return -1;
  // A chunk cached before the checks began has its CRC taken when a read first uses it.
  if (cached && checks_ && checks_->wants(t) && !checks_->recorded(t, c))
    checks_->record(t, c, udifCRC32(cache_.data(), cacheBytes_));

  const uint64_t offset = where.inChunk * kSectorBytes;
  // The limit is cacheBytes_, not cache_.size(), because the buffer may be larger than the chunk
  // and hold leftovers of an earlier one.
  if (offset + run * kSectorBytes > cacheBytes_) {
    KV::log::write(7, "%s: Bad mem offset %u for sector %llu", "readUDIFSector_", static_cast<unsigned>(offset),
                   static_cast<unsigned long long>(sector));
    return -1;
  }
  std::memcpy(out, cache_.data() + offset, run * kSectorBytes);
  return static_cast<int64_t>(run);
}

// The sector must lie in both the table and the chunk, or the subtractions wrap. For a table at
// 1000 with 100 sectors and its chunk at 40 with 80, sector 1050 is 10 into the chunk; the chunk
// has 70 left but the table 50, so run is 50.
DiskImageUDIF::Location DiskImageUDIF::place(size_t t, size_t c, uint64_t sector) const {
  const UDIFBlockTable& table = tables_[t];
  const UDIFChunk& chunk = table.chunks[c];
  const uint64_t inChunk = sector - table.firstSector - chunk.firstSector;
  return {t, c, inChunk, std::min(chunk.sectorCount - inChunk, table.sectorCount - (sector - table.firstSector))};
}

bool DiskImageUDIF::remembered(size_t t, size_t c, uint64_t sector) const {
  return t != kNone && tables_[t].holds(sector) && tables_[t].chunks[c].holds(sector - tables_[t].firstSector);
}

bool DiskImageUDIF::findChunk(uint64_t sector, size_t& t, size_t& c) const {
  // The remembered chunks are tried before the search, so where chunks overlap the answer can
  // depend on earlier reads. That is why decoding ahead requires disjoint_.
  for (auto [table, chunk] : {std::pair{lastTable_, lastChunk_}, std::pair{lastZeroTable_, lastZeroChunk_}}) {
    if (remembered(table, chunk, sector)) {
      t = table;
      c = chunk;
      return true;
    }
  }
  return search(sector, t, c);
}

bool DiskImageUDIF::search(uint64_t sector, size_t& t, size_t& c) const {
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

// Uses the tables and disjoint_, not the marks that reads change. The scan starts at the previous
// chunk itself, which may hold this sector too, and a sector in another table falls back to the
// full search.
bool DiskImageUDIF::locate(uint64_t sector, const Location* previous, Location& where) const {
  size_t t = kNone, c = kNone;
  // Disjoint chunks each hold their sectors alone, so the chunk found next to the previous one
  // is the one a search would find.
  if (previous != nullptr && disjoint_) {
    const std::vector<UDIFChunk>& chunks = tables_[previous->table].chunks;
    for (size_t j = previous->chunk; j < chunks.size() && t == kNone; ++j) {
      if (chunks[j].type != kUDIFComment && chunks[j].type != kUDIFEnd && remembered(previous->table, j, sector)) {
        t = previous->table;
        c = j;
      }
    }
  }
  if (t == kNone && !search(sector, t, c)) return false;
  where = place(t, c, sector);
  return true;
}

bool DiskImageUDIF::decodeShared(const Location& where, uint64_t sector, uint8_t* out, UDIFStoredBytes& stored) {
  const UDIFBlockTable& table = tables_[where.table];
  const UDIFChunk& chunk = table.chunks[where.chunk];
  const uint64_t bytes = chunk.sectorCount * kSectorBytes;
  bool ok = false;
  {
    // The lock covers just the file read, so threads can decompress at the same time.
    std::lock_guard lock(streamMutex_);
    ok = readUDIFChunk(*stream_, table.dataOffset, chunk, out, bytes, stored);
  }
  ok = ok && decodeUDIFChunkData(chunk, stored, out, bytes);
  stored.trim();
  if (ok) {
    // Recorded after a successful decode only, and over the whole chunk, so a failed chunk gives
    // the checks no CRC.
    noteChunk(where.table, where.chunk, out, bytes);
    return true;
  }
  KV::log::write(7, "%s: Didn't get data for sector %llu", "readUDIFSector_", static_cast<unsigned long long>(sector));
  return false;
}

bool DiskImageUDIF::fillCache(size_t t, size_t c, uint64_t sector) {
  const uint64_t bytes = tables_[t].chunks[c].sectorCount * kSectorBytes;  // bounded by the table check
  // The marks are cleared before the buffer is overwritten and set again after success. Otherwise
  // a failed decode would leave the old chunk marked as cached over damaged bytes.
  lastTable_ = lastChunk_ = kNone;
  cacheBytes_ = 0;
  if (cache_.size() < bytes) cache_.resize(bytes);
  if (!decodeShared(place(t, c, sector), sector, cache_.data(), stored_)) return false;
  cacheBytes_ = bytes;
  lastTable_ = t;
  lastChunk_ = c;
  return true;
}

}  // namespace KV
