// The checksums of a UDIF image and the CRC-32 arithmetic that checks them. Each checksum field
// is 136 bytes: its kind, its size in bits and 128 bytes of data. The trailer holds one over the
// data fork's stored bytes and the master checksum over the tables' checksums; each block table
// holds one over its decoded data. The one kind in use is CRC-32 (zlib's polynomial, 32 bits, in
// the first 4 data bytes, big-endian); kind 0 says the maker wrote none.
#pragma once

#include <cstdint>

namespace KV {

inline constexpr uint32_t kUDIFChecksumNone = 0;
inline constexpr uint32_t kUDIFChecksumCRC32 = 2;
inline constexpr uint64_t kUDIFChecksumFieldBytes = 136;

struct UDIFChecksum {
  uint32_t type = kUDIFChecksumNone;
  uint32_t bits = 0;
  uint32_t value = 0;  // the first 4 data bytes, big-endian: the CRC of a CRC-32 checksum

  bool isCRC32() const { return type == kUDIFChecksumCRC32 && bits == 32; }
};

// The checksum field at `field` (kUDIFChecksumFieldBytes long).
UDIFChecksum readUDIFChecksum(const uint8_t* field);

// What checking one checksum found.
enum class UDIFCheckOutcome {
  matched,      // a CRC-32 equal to what the data gives
  mismatched,   // a CRC-32 that differs from it
  none,         // the maker wrote no checksum (kind 0)
  unknownKind,  // a kind that this reader does not compute
  // Table checks only (UDIFTableChecks):
  outside,      // the reads cover none of the table's sectors
  partlyRead,   // the reads cover only part of the table's sectors
  notDecoded,   // a chunk of the table was never decoded (another table or chunk claims its sectors)
  notReached,   // the reads stopped before the table's end
};

struct UDIFCheck {
  UDIFCheckOutcome outcome = UDIFCheckOutcome::notReached;
  UDIFChecksum stored;
  uint32_t actual = 0;  // what the data gives, when matched or mismatched
};

// CRC-32 of `size` bytes, continuing `crc` (0 to start). Several gigabytes a second.
uint32_t udifCRC32(const uint8_t* data, uint64_t size, uint32_t crc = 0);
// CRC-32 of two runs of bytes one after the other, from the CRC of each and the second's length,
// which must be below 2^63.
uint32_t udifCRC32Combine(uint32_t first, uint32_t second, uint64_t secondBytes);
// CRC-32 of `bytes` zero bytes (below 2^63), without a buffer of that size: zero-filled chunks
// can claim gigabytes.
uint32_t udifCRC32OfZeros(uint64_t bytes);

// Compares a stored checksum with the CRC-32 that the data gives.
UDIFCheck compareUDIFChecksum(const UDIFChecksum& stored, uint32_t actual);

}  // namespace KV
