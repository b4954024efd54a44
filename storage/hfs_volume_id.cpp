// A new volume identifier: a digest of whatever about this machine and moment is at hand.
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "foundation/little_endian.h"
#include "platform/crypto/digest.h"
#include "platform/sysctl.h"
#include "storage/hfs_format.h"
#include "storage/hfs_volume.h"

using namespace hfs_format;

namespace {

// `bufferSize` must not exceed the 128 bytes of the local buffer. The digest takes as many bytes
// as `length` holds after the call, and bytes that were never filled enter it as zeros.
void add_kernel_value(platform::crypto::Sha1& digest, platform::KernelValue value,
                      size_t bufferSize) {
  uint8_t buffer[128] = {};
  size_t length = bufferSize;
  platform::sysctl_value(value, buffer, &length);
  digest.update(buffer, length);
}

platform::crypto::Sha1Digest machine_digest() {
  platform::crypto::Sha1 digest;
  int64_t ticks = static_cast<int64_t>(std::clock());
  digest.update(&ticks, sizeof ticks);
  add_kernel_value(digest, platform::KernelValue::boot_time, 4);
  add_kernel_value(digest, platform::KernelValue::host_id, 4);
  add_kernel_value(digest, platform::KernelValue::host_name, 128);
  add_kernel_value(digest, platform::KernelValue::os_release, 128);
  add_kernel_value(digest, platform::KernelValue::os_version, 128);
  double loads[3] = {};
  getloadavg(loads, 3);
  digest.update(loads, sizeof loads);
  add_kernel_value(digest, platform::KernelValue::vm_meter, 48);
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32] = {};
  asctime_r(&utc, text);
  // The text has a fixed 26 bytes: 24 characters, a newline and the ending zero.
  digest.update(text, 26);
  return digest.finish();
}

}  // namespace

int hfs_newVolumeID(HFSVolume* volume) {
  uint32_t high = 0, low = 0;
  // Both halves must be non-zero. A zero in either discards the pair and takes a fresh digest.
  while (high == 0 || low == 0) {
    platform::crypto::Sha1Digest d = machine_digest();
    // Digest bytes 0 to 3 make the high half and 4 to 7 the low; bytes 01 02 03 04 give
    // 0x04030201. The rest go unused.
    high = KV::little_endian::get32(d.data());
    low = KV::little_endian::get32(d.data() + 4);
  }
  put32(volume->header + kVolumeIdHigh, high);
  put32(volume->header + kVolumeIdLow, low);
  // The header in memory already holds the new identifier here, even if this write fails.
  return hfs_writeVolumeHeader(volume, -1);
}
