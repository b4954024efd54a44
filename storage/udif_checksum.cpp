/*
 * Reads stored checksum fields, computes CRC-32 values and compares the two. CRCs of adjacent runs
 * can be joined from their values and lengths alone, which is also how long runs of zeros are
 * summed without touching every byte.
 */
#include "storage/udif_checksum.h"

#include <libdeflate.h>
#include <zlib.h>

#include "foundation/big_endian.h"

namespace KV {
namespace {

namespace be = KV::big_endian;

constexpr uint64_t kTypeField = 0;
constexpr uint64_t kBitsField = 4;
constexpr uint64_t kDataField = 8;

// Zeros shorter than this are summed over it; longer runs are combined from its CRC.
constexpr uint64_t kZeroBlock = 4096;

}  // namespace

UDIFChecksum readUDIFChecksum(const uint8_t* field) {
  return {be::get32(field + kTypeField), be::get32(field + kBitsField), be::get32(field + kDataField)};
}

uint32_t udifCRC32(const uint8_t* data, uint64_t size, uint32_t crc) {
  return libdeflate_crc32(crc, data, size);
}

uint32_t udifCRC32Combine(uint32_t first, uint32_t second, uint64_t secondBytes) {
  return static_cast<uint32_t>(crc32_combine64(first, second, static_cast<z_off64_t>(secondBytes)));
}

uint32_t udifCRC32OfZeros(uint64_t bytes) {
  static const uint8_t zeros[kZeroBlock] = {};
  // The remainder goes first; when it is empty the CRC is 0, the neutral start for combining.
  uint32_t crc = udifCRC32(zeros, bytes % kZeroBlock);
  // Runs of zeros are alike wherever they are cut: the blocks are added by doubling.
  uint32_t power = udifCRC32(zeros, kZeroBlock);
  uint64_t powerBytes = kZeroBlock;
  // Each set bit of the block count adds one power. For 20580 bytes, the remainder is 100 and the
  // 5 blocks add 4096 and 16384.
  for (uint64_t blocks = bytes / kZeroBlock; blocks > 0; blocks >>= 1) {
    if (blocks & 1) crc = udifCRC32Combine(crc, power, powerBytes);
    // Skipping the doubling after the last bit keeps powerBytes no larger than `bytes`, within the
    // combine's length limit.
    if (blocks > 1) {
      power = udifCRC32Combine(power, power, powerBytes);
      powerBytes *= 2;
    }
  }
  return crc;
}

UDIFCheck compareUDIFChecksum(const UDIFChecksum& stored, uint32_t actual) {
  UDIFCheck check;
  check.stored = stored;
  if (stored.type == kUDIFChecksumNone) {
    check.outcome = UDIFCheckOutcome::none;
  } else if (!stored.isCRC32()) {
    // A CRC-32 type whose size isn't 32 bits also lands here, and `actual` stays 0.
    check.outcome = UDIFCheckOutcome::unknownKind;
  } else {
    check.actual = actual;
    check.outcome = actual == stored.value ? UDIFCheckOutcome::matched : UDIFCheckOutcome::mismatched;
  }
  return check;
}

}  // namespace KV
