// UDIFTableChecks: the checks of a UDIF image's block-table checksums along one run of
// sequential reads, such as the copy of a partition. A table's checksum covers the decoded data
// of its chunks in record order: free chunks are left out, zero-filled ones count as zeros. Only
// tables whose every sector the run reads are checked; each is judged once the run has read past
// its last sector, from the CRC of each chunk as it was decoded (on whatever thread decoded it),
// so no chunk is decoded twice for its check.
//
// The first table that fails ends the run's checks; so does a read that does not continue the
// run. The image (DiskImageUDIF) owns the checks and feeds them; others only read the results.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "storage/udif_block_table.h"
#include "storage/udif_checksum.h"

namespace KV {

class UDIFTableChecks {
 public:
  // Checks of `tables` (which must outlive this object) along a run that reads sectors
  // [first, first + count) in order.
  UDIFTableChecks(const std::vector<UDIFBlockTable>& tables, uint64_t first, uint64_t count);
  UDIFTableChecks(const UDIFTableChecks&) = delete;
  UDIFTableChecks& operator=(const UDIFTableChecks&) = delete;

  // True when the CRCs of table t's chunks are wanted. Never changes: any thread may ask.
  bool wants(size_t table) const { return wanted_[table]; }
  // Notes the CRC-32 of the whole decoded data of chunk c of table t. Any thread.
  void record(size_t table, size_t chunk, uint32_t crc);
  // True when that chunk's CRC is noted.
  bool recorded(size_t table, size_t chunk) const;

  // The run read sectors [first, first + count): judges every table that it has now read whole.
  // False when one of them fails its check (the run's checks end there).
  bool advance(uint64_t first, uint64_t count);

  // What was found for each table, in property-list order.
  std::vector<UDIFCheck> results() const;
  // The first table that failed its check, if one did.
  std::optional<size_t> failure() const;

 private:
  // Judges table t from its chunks' CRCs. Called with the lock held.
  UDIFCheck judge(size_t t) const;

  const std::vector<UDIFBlockTable>& tables_;
  std::vector<bool> wanted_;  // set once, before any thread asks
  mutable std::mutex mutex_;
  std::vector<UDIFCheck> results_;
  // Per wanted table and chunk: its CRC once noted.
  std::vector<std::vector<std::optional<uint32_t>>> crcs_;
  std::vector<size_t> order_;  // the wanted tables by their last sector, as the run passes them
  size_t next_ = 0;            // order_ before it is judged
  uint64_t position_;          // where the run's next read must start
  bool running_ = true;
  std::optional<size_t> failure_;
};

}  // namespace KV
