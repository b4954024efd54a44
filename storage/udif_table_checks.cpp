/*
 * Compares stored block-table CRCs with the data of one sequential pass. The constructor settles
 * which tables the pass covers whole and sorts them by their end. Decoding threads then note a CRC
 * per chunk with record(), while advance() moves the read position and has judge() combine the
 * chunk CRCs of the tables it has passed. A chunk's CRC must be noted before advance() passes its
 * table, or the table is judged as not decoded. One mutex guards the CRCs, the position and the
 * results.
 */
#include "storage/udif_table_checks.h"

#include <algorithm>
#include <cstdint>

namespace KV {
namespace {

constexpr uint64_t kSectorBytes = 512;

}  // namespace

UDIFTableChecks::UDIFTableChecks(const std::vector<UDIFBlockTable>& tables, uint64_t first, uint64_t count)
    : tables_(tables), wanted_(tables.size()), results_(tables.size()), crcs_(tables.size()), position_(first) {
  // Caps the count so that the end cannot wrap: with first 8 and count UINT64_MAX, the end is
  // UINT64_MAX.
  const uint64_t end = first + std::min(count, UINT64_MAX - first);
  for (size_t t = 0; t < tables.size(); ++t) {
    const UDIFBlockTable& table = tables[t];
    UDIFCheck& result = results_[t];
    result.stored = table.checksum;
    // A table that starts before the run is tested with a difference, since its own end could
    // wrap. For a run over sectors 100 to 150, a table at 90 with 20 sectors is touched, as 100 -
    // 90 is less than 20, but it is not whole and counts as partly read.
    const bool touched = table.sectorCount > 0 && (table.firstSector >= first ? table.firstSector < end
                                                                               : first - table.firstSector < table.sectorCount);
    const bool whole = touched && table.firstSector >= first && table.sectorCount <= end - table.firstSector;
    if (!touched) {
      result.outcome = UDIFCheckOutcome::outside;
    } else if (!whole) {
      result.outcome = UDIFCheckOutcome::partlyRead;
    } else if (table.checksum.type == kUDIFChecksumNone) {
      result.outcome = UDIFCheckOutcome::none;
    } else if (!table.checksum.isCRC32()) {
      result.outcome = UDIFCheckOutcome::unknownKind;
    } else {
      wanted_[t] = true;
      crcs_[t].resize(table.chunks.size());
      order_.push_back(t);
    }
  }
  // Whole tables within the run end at most where it ends: their ends do not wrap.
  std::stable_sort(order_.begin(), order_.end(), [&](size_t a, size_t b) {
    return tables[a].firstSector + tables[a].sectorCount < tables[b].firstSector + tables[b].sectorCount;
  });
}

void UDIFTableChecks::record(size_t table, size_t chunk, uint32_t crc) {
  std::lock_guard lock(mutex_);
  crcs_[table][chunk] = crc;
}

bool UDIFTableChecks::recorded(size_t table, size_t chunk) const {
  std::lock_guard lock(mutex_);
  return crcs_[table][chunk].has_value();
}

bool UDIFTableChecks::advance(uint64_t first, uint64_t count) {
  std::lock_guard lock(mutex_);
  if (!running_) return true;
  if (first != position_) {
    // Sectors read elsewhere say nothing of the tables along the run: those not judged yet stay
    // unchecked.
    running_ = false;
    return true;
  }
  position_ += count;
  for (; next_ < order_.size(); ++next_) {
    const size_t t = order_[next_];
    // The order is by end, so once one table reaches past the position the later ones do too.
    if (tables_[t].firstSector + tables_[t].sectorCount > position_) break;
    results_[t] = judge(t);
    if (results_[t].outcome == UDIFCheckOutcome::mismatched) {
      failure_ = t;
      running_ = false;
      return false;
    }
  }
  return true;
}

UDIFCheck UDIFTableChecks::judge(size_t t) const {
  const UDIFBlockTable& table = tables_[t];
  UDIFCheck notDecoded;
  notDecoded.outcome = UDIFCheckOutcome::notDecoded;
  notDecoded.stored = table.checksum;
  uint32_t crc = 0;
  for (size_t c = 0; c < table.chunks.size(); ++c) {
    const UDIFChunk& chunk = table.chunks[c];
    if (chunk.type == kUDIFFree || chunk.type == kUDIFComment || chunk.type == kUDIFEnd || chunk.sectorCount == 0)
      continue;
    // Only a forged zero-filled chunk claims more; no run could have read it.
    if (chunk.sectorCount > static_cast<uint64_t>(INT64_MAX) / kSectorBytes) return notDecoded;
    const uint64_t bytes = chunk.sectorCount * kSectorBytes;
    uint32_t part = 0;
    if (chunk.type == kUDIFZeroFill) {
      part = udifCRC32OfZeros(bytes);
    } else if (crcs_[t][c]) {
      part = *crcs_[t][c];
    } else {
      return notDecoded;
    }
    // A CRC depends on order, so the parts are joined in record order, each with its length in
    // bytes.
    crc = udifCRC32Combine(crc, part, bytes);
  }
  return compareUDIFChecksum(table.checksum, crc);
}

std::vector<UDIFCheck> UDIFTableChecks::results() const {
  std::lock_guard lock(mutex_);
  return results_;
}

std::optional<size_t> UDIFTableChecks::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

}  // namespace KV
