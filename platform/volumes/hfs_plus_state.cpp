/*
 * Reads the 512-byte header at byte 1024 of the device and takes two flag bits from it. When that
 * header belongs to a wrapper, the position of the embedded volume is computed from it and a
 * second read replaces the buffer, so the signature check and the flags then apply to the embedded
 * volume. The result is written only after every check has passed; a failure leaves it untouched.
 */
#include "platform/volumes/hfs_plus_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/cancellation.h"
#include "platform/unique_descriptor.h"

namespace platform::volumes {
namespace {

constexpr off_t header_offset = 1024;
constexpr size_t header_size = 512;
constexpr uint16_t signature_plus = 0x482B;     // "H+"
constexpr uint16_t signature_x = 0x4858;        // "HX"
constexpr uint16_t signature_wrapper = 0x4244;  // "BD": an HFS volume that may wrap an HFS+ one
constexpr uint32_t attribute_unmounted = 0x0100;
constexpr uint32_t attribute_journaled = 0x2000;

// The header is big-endian whatever the host is: bytes 48 2B give 0x482B.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return static_cast<uint32_t>(be16(p)) << 16 | be16(p + 2); }

bool read_header(int fd, off_t at, uint8_t (&header)[header_size]) {
  ssize_t n;
  do {
    n = pread(fd, header, header_size, at);
  } while (n < 0 && cancellation::retry_after_interrupt(errno));
  // A short read, as on a device that ends inside the header, sets no errno, so callers report EIO
  // for it.
  return n == static_cast<ssize_t>(header_size);
}

}  // namespace

bool read_hfs_plus_state(const std::string& device, hfs_plus_state& out, volume_error& error) {
  UniqueDescriptor fd(open(device.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(error, errno, "cannot open " + device + ": " + std::strerror(errno));
  uint8_t header[header_size];
  if (!read_header(fd.get(), header_offset, header)) return fail(error, EIO, "cannot read the volume header of " + device);
  if (be16(header) == signature_wrapper && be16(header + 124) == signature_plus) {
    // The wrapper's allocation blocks start at the given 512-byte sector; the embedded volume
    // starts at its own allocation block.
    const uint64_t block_size = be32(header + 20);
    const uint64_t first_sector = be16(header + 28);
    const uint64_t embedded_block = be16(header + 126);
    // In 64 bits, as the product can exceed 32. With first sector 10, block size 4096 and embedded
    // block 3: 5120 + 12288 + 1024 = 18432.
    const uint64_t embedded = first_sector * 512 + embedded_block * block_size + header_offset;
    if (!read_header(fd.get(), static_cast<off_t>(embedded), header))
      return fail(error, EIO, "cannot read the embedded volume header of " + device);
  }
  // A "BD" volume that embeds no HFS+ one skips the second read and ends here with EINVAL.
  if (be16(header) != signature_plus && be16(header) != signature_x)
    return fail(error, EINVAL, "no HFS+ volume header on " + device);
  const uint32_t attributes = be32(header + 4);
  out.journaled = (attributes & attribute_journaled) != 0;
  out.cleanly_unmounted = (attributes & attribute_unmounted) != 0;
  return true;
}

}  // namespace platform::volumes
