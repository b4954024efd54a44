#include "storage/hfs_volume.h"

#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "foundation/escaped_text.h"
#include "foundation/format.h"
#include "foundation/stdout_writer.h"
#include "platform/disk_geometry.h"
#include "storage/hfs_format.h"

using namespace hfs_format;

// The arguments of a C variadic call are not known one by one: the whole message is escaped, as
// its formats hold no byte that escaping changes.
void hfs_defaultLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = vformat_str(format, args);
  va_end(args);
  KV::write_stdout_line(KV::escaped_text(message));
}

HFSLogFunction hfs_log = hfs_defaultLog;

namespace {

int errno_or_einval() { return errno ? errno : EINVAL; }

void record_geometry(HFSVolume* volume, int fd) {
  uint32_t blockSize = 0;
  uint64_t blockCount = 0;
  if (platform::disk_block_size(fd, &blockSize) == 0 &&
      platform::disk_block_count(fd, &blockCount) == 0) {
    volume->deviceBlockSize = blockSize;
    volume->deviceBytes = blockCount * blockSize;
    return;
  }
  struct stat st;
  volume->deviceBlockSize = 0;
  volume->deviceBytes = 0;
  if (fstat(fd, &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    // No block size: an image file is read, never written as if it were a disk (a header write
    // answers ENODEV). Its length bounds the reads, not its allocated blocks: an image is often
    // sparse.
    volume->deviceBytes = static_cast<uint64_t>(st.st_size);
  } else {
    volume->deviceBytes = static_cast<uint64_t>(st.st_blocks) * 512;
  }
}

bool valid_block_size(uint32_t blockSize) {
  return std::has_single_bit(blockSize) && blockSize >= hfs_minAllocationBlockSize &&
         blockSize <= hfs_maxAllocationBlockSize;
}

}  // namespace

int hfs_open(int fd, HFSVolume** out, uint8_t* wrapperRecord) {
  *out = nullptr;
  std::unique_ptr<HFSVolume> volume(new (std::nothrow) HFSVolume{});
  if (!volume) return ENOMEM;
  if (wrapperRecord) wrapperRecord[0] = wrapperRecord[1] = 0;
  volume->fd = fd;

  uint32_t deviceBlock = 0;
  if (platform::disk_block_size(fd, &deviceBlock) != 0 || deviceBlock == 0 ||
      deviceBlock > hfs_maxAllocationBlockSize)
    deviceBlock = 512;
  const size_t n = deviceBlock > 1024 ? deviceBlock : 2048;
  std::vector<uint8_t> buffer(n);
  if (int r = hfs_deviceRead(volume.get(), buffer.data(), n, 0)) return r;

  const uint8_t* at1024 = buffer.data() + kHeaderOffset;
  bool wrapper = get16(at1024) == kSignatureWrapper;
  if (wrapper) {
    if (wrapperRecord) std::memcpy(wrapperRecord, at1024, kWrapperRecordSize);
    if (get16(at1024 + kWrapperEmbeddedSignature) != 0) {
      volume->embeddedOffset = uint64_t{get32(at1024 + kWrapperBlockSize)} *
                                   get16(at1024 + kWrapperEmbeddedStart) +
                               uint64_t{get16(at1024 + kWrapperFirstBlock)} * 512;
      std::fill(buffer.begin(), buffer.end(), 0);
      hfs_deviceRead(volume.get(), buffer.data(), n, volume->embeddedOffset);
    }
  }

  uint16_t signature = get16(at1024);
  if (signature != kSignaturePlus && signature != kSignatureX) {
    if (wrapperRecord && wrapper) return 0;
    return EINVAL;
  }
  std::memcpy(volume->header, at1024, kHeaderSize);
  record_geometry(volume.get(), fd);
  volume->allocationBlockSize = get32(volume->header + kBlockSize);
  volume->totalBlocks = get32(volume->header + kTotalBlocks);
  // Everything later divides by the block size and sizes buffers with it.
  if (!valid_block_size(volume->allocationBlockSize)) return EINVAL;
  *out = volume.release();
  return 0;
}

void hfs_close(HFSVolume* volume) { delete volume; }

int hfs_writeVolumeHeader(HFSVolume* volume, int64_t extraEnd) {
  if (volume->deviceBlockSize == 0) return ENODEV;
  // Where the header copies of a wrapped volume belong is not settled; do not guess.
  if (volume->embeddedOffset != 0) return ENOTSUP;

  uint8_t* header = volume->header;
  std::memcpy(header + kLastMountedVersion, "Qmtk", 4);
  put32(header + kWriteCount, get32(header + kWriteCount) + 1);

  const uint32_t B = volume->allocationBlockSize;
  const size_t n = size_t{alternate_header_blocks(B)} * B;
  std::vector<uint8_t> region(n, 0);
  int result = 0;
  auto note_failure = [&result] { result = errno_or_einval(); };

  // Primary: the header at 1024 in a zeroed region that ends with allocation block 0 (or 1).
  if (B <= 1024) {
    std::memcpy(region.data(), header, kHeaderSize);
    if (!hfs_deviceWrite(volume, region.data(), B, kHeaderOffset)) note_failure();
  } else {
    std::memcpy(region.data() + kHeaderOffset, header, kHeaderSize);
    if (!hfs_deviceWrite(volume, region.data(), B, 0)) note_failure();
  }

  // Alternate: 1024 bytes before the device's end, in a zeroed region of n bytes.
  std::fill(region.begin(), region.end(), 0);
  std::memcpy(region.data() + n - 1024, header, kHeaderSize);
  if (volume->deviceBytes < n || !hfs_deviceWrite(volume, region.data(), n, volume->deviceBytes - n))
    note_failure();

  if (extraEnd >= 0 && static_cast<uint64_t>(extraEnd) >= n)
    hfs_deviceWrite(volume, region.data(), n, static_cast<uint64_t>(extraEnd) - n);

  // Block devices buffer writes; a failing write often shows only when flushed.
  if (result == 0 && fsync(volume->fd) != 0) result = errno_or_einval();
  return result;
}

int hfs_cleanOpenDir(HFSVolume* volume) {
  put32(volume->header + kOpenFolderWord, 0);
  return hfs_writeVolumeHeader(volume, -1);
}
