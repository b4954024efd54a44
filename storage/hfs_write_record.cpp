/*
 * Keeps written bytes in a map of separate ranges, merging each new write with its neighbours.
 */
#include "storage/hfs_write_record.h"

#include <algorithm>
#include <cstring>

void HFSWriteRecord::note(uint64_t offset, const uint8_t* data, size_t length) {
  if (length == 0) return;
  uint64_t first = offset;
  uint64_t end = offset + length;
  // The ranges that overlap or touch the new one become one with it.
  auto from = ranges_.upper_bound(offset);
  // The range starting at or before `offset` joins if its end reaches it: bytes 0 to 9 join a
  // write at 10.
  if (from != ranges_.begin() && std::prev(from)->first + std::prev(from)->second.size() >= offset) --from;
  auto to = from;
  for (; to != ranges_.end() && to->first <= end; ++to) {
    first = std::min(first, to->first);
    end = std::max(end, to->first + to->second.size());
  }
  std::vector<uint8_t> joined(end - first);
  for (auto r = from; r != to; ++r) std::memcpy(joined.data() + (r->first - first), r->second.data(), r->second.size());
  // Copied last, so the new bytes win: 4 bytes at 8 over a range 0 to 9 give 12 bytes, new from 8.
  std::memcpy(joined.data() + (offset - first), data, length);
  ranges_.erase(from, to);
  ranges_.emplace(first, std::move(joined));
}

uint64_t HFSWriteRecord::bytes() const {
  uint64_t total = 0;
  for (const auto& [offset, bytes] : ranges_) total += bytes.size();
  return total;
}
