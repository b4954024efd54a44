// HFSWriteRecord: what the HFS+ editor wrote to the device (the headers, the bitmap's blocks,
// the catalog's nodes), noted by the editor's device write as it writes: each range written with
// the bytes it holds after the last write over it. Its owner reads the ranges back from the
// device once the edits are flushed, to see that the device kept them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

class HFSWriteRecord {
 public:
  // Notes `length` bytes written at device byte `offset`: they replace what earlier writes left
  // there. Throws std::bad_alloc.
  void note(uint64_t offset, const uint8_t* data, size_t length);
  // The ranges written, by their first byte; none overlaps or touches another.
  const std::map<uint64_t, std::vector<uint8_t>>& ranges() const { return ranges_; }
  // Bytes in all the ranges.
  uint64_t bytes() const;

 private:
  std::map<uint64_t, std::vector<uint8_t>> ranges_;
};
