// The GUID partition table: a protective MBR (an entry of type 0xEE), the primary header at
// LBA 1 with its entry array at LBA 2, and the backup header at the primary's alternate LBA with
// its own entry array. Each array is checked against its header's CRC-32; the headers' own
// CRC-32 is not checked. All fields little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/uuid.h"
#include "storage/byte_stream.h"

struct GPTPartition {
  KV::uuid_bytes typeGUID{};    // as stored on disk: compare with KV::parse_uuid of the text form
  KV::uuid_bytes uniqueGUID{};  // as stored on disk
  uint64_t firstLBA = 0;
  uint64_t lastLBA = 0;
  std::string name;  // UTF-8; empty when the stored UTF-16 is not valid
};

struct GPTPartitionMap {
  // Largest entry array that is read: real tables hold 128 entries of 128 bytes.
  static constexpr uint64_t kMaxEntryArrayBytes = 64ull << 20;

  // Reads both tables at once; never throws. `valid` is true when the disk is protected and the
  // primary header and its entry array are sound; the backup is listed when it is sound, whatever
  // became of the primary.
  explicit GPTPartitionMap(std::shared_ptr<KV::ByteStream> stream);

  uint32_t blockSize = 0;  // the stream's block size, 512 when it has none
  bool valid = false;
  std::vector<GPTPartition> primary;
  std::vector<GPTPartition> backup;
  std::array<uint8_t, 92> primaryHeader{};  // as stored; zero when not read
  std::array<uint8_t, 92> backupHeader{};

 private:
  void read(const std::shared_ptr<KV::ByteStream>& stream);
  // Reads the 512-byte block at `lba` and keeps its first 92 bytes in `header`.
  bool readHeader(KV::ByteStream& stream, uint64_t lba, std::array<uint8_t, 92>& header);
  // Reads the entry array that `header` describes into `list`. False when its size is refused
  // (an entry below 128 bytes, more than kMaxEntryArrayBytes, beyond the disk), when it cannot be
  // read, or when its CRC-32 differs from the header's.
  bool readEntries(KV::ByteStream& stream, const std::array<uint8_t, 92>& header, std::vector<GPTPartition>& list);
};
