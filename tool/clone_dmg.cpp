#include "tool/clone_dmg.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/uuid.h"
#include "platform/disk_geometry.h"
#include "platform/disk_writeback.h"
#include "storage/byte_stream_disk_image.h"
#include "storage/byte_stream_file.h"
#include "storage/disk_image_udif.h"
#include "storage/mapped_bytes.h"
#include "storage/partition_maps.h"
#include "storage/raw_disk.h"
#include "storage/write_behind.h"
#include "tool/cancel_flag.h"
#include "tool/clone_progress.h"
#include "tool/clone_read_back.h"
#include "tool/destination.h"
#include "tool/destination_failures.h"
#include "tool/destination_probe.h"
#include "tool/destination_writes.h"
#include "tool/image_checksums.h"
#include "tool/log_partitions.h"
#include "tool/tool_error.h"

namespace {

const KV::uuid_bytes kHFSPlusPartitionType = KV::parse_uuid("48465300-0000-11AA-AA11-00306543ECAC");

// The image and the disk inside it, as a stream open for reading (it keeps the image and the image
// file alive).
struct ImageDisk {
  std::shared_ptr<KV::DiskImageUDIF> image;
  std::shared_ptr<KV::ByteStream> disk;
};

// The image at `path`, its master checksum checked; no disk after storing error 800.
ImageDisk open_image_disk(LogContext* context, const std::string& path, int image_file, LogScope& scope,
                          KV::ErrorSlot error) {
  std::shared_ptr<KV::ByteStream> file;
  try {
    file = image_file < 0 ? std::make_shared<KV::ByteStreamFile>(korvane::u8string(path))
                          : std::make_shared<KV::ByteStreamFile>(korvane::u8string(path),
                                                                 fcntl(image_file, F_DUPFD_CLOEXEC, 0));
  } catch (const std::exception&) {
    // A path that is not UTF-8 cannot name a file stream.
  }
  if (!file || !file->open(KV::ByteStream::kRead)) {
    set_error(error, ToolError::invalid_disk_image, "Invalid disk image file.");
    scope.fail("invalid dmg file");
    return {};
  }
  std::shared_ptr<KV::DiskImageUDIF> image;
  try {
    image = std::make_shared<KV::DiskImageUDIF>(file);
  } catch (...) {
    // Whatever the image's structures made the reader throw, there is no image.
  }
  if (!image || image->numSectors() == 0) {
    set_error(error, ToolError::invalid_disk_image, "Invalid disk image.");
    scope.fail("invalid dmg");
    return {};
  }
  if (!check_master_checksum(context, *image, scope, error)) return {};
  auto disk = std::make_shared<KV::ByteStreamDiskImage>(image);
  if (!disk->open(KV::ByteStream::kRead)) {
    set_error(error, ToolError::invalid_disk_image, "Invalid disk image.");
    scope.fail("invalid dmg");
    return {};
  }
  return {image, disk};
}

// Blocks [first, first + count) of `blockSize` bytes in bytes; false when that overflows, which
// only a forged map can make happen.
bool block_range(uint64_t first, uint64_t count, uint64_t blockSize, PartitionRange& range) {
  return !__builtin_mul_overflow(first, blockSize, &range.offset) &&
         !__builtin_mul_overflow(count, blockSize, &range.length);
}

// The blocks of the HFS+ partition in a partition map.
struct HFSEntry {
  bool found = false;
  uint64_t firstBlock = 0;
  uint64_t blockCount = 0;
  uint64_t blockSize = 0;
};

// Where the HFS+ partition lies in the disk: the single "Apple_HFS" entry of an Apple partition
// map, or else the last HFS+ entry of a GPT. False after storing error 801, 802, 803 or 804.
bool find_hfs_partition(LogContext* context, const std::shared_ptr<KV::ByteStream>& disk, LogScope& scope,
                        KV::ErrorSlot error, PartitionRange& range) {
  HFSEntry entry;
  if (APMPartitionMap apm(disk); apm.valid) {
    LogContext::print(context, 3, "%s", "APM detected");
    for (const APMPartition& p : apm.partitions) {
      if (p.type != "Apple_HFS") continue;
      if (entry.found) {
        set_error(error, ToolError::multiple_partitions, "Unexpected multiple partitions found.");
        scope.fail("too many hfs");
        return false;
      }
      entry = {true, p.startBlock, p.blockCount, apm.blockSize};
    }
  } else {
    LogContext::print(context, 3, "%s", "GPT detected");
    GPTPartitionMap gpt(disk);
    if (!gpt.valid) {
      set_error(error, ToolError::invalid_partition_format, "Invalid partition format.");
      scope.fail("invalid apm or gpt");
      return false;
    }
    // Several HFS+ entries are allowed: the last one is the system.
    for (const GPTPartition& p : gpt.primary) {
      if (p.typeGUID == kHFSPlusPartitionType) entry = {true, p.firstLBA, p.lastLBA - p.firstLBA + 1, gpt.blockSize};
    }
  }

  if (!entry.found) {
    set_error(error, ToolError::partition_not_found, "Failed to find partition.");
    scope.fail("no partition found");
    return false;
  }
  if (!block_range(entry.firstBlock, entry.blockCount, entry.blockSize, range)) {
    set_error(error, ToolError::partition_not_opened, "Failed to open partition.");
    scope.fail("can't open partition");
    return false;
  }
  return true;
}

// How a copy ended.
enum class CopyEnd {
  copied,          // all of it is on the device
  failed,          // error stored
  checksumFailed,  // a read stopped at a table that failed its check; nothing stored yet
};

// Threads that decode the image ahead of the copy: one per core but two, which the copy keeps
// busy itself (the reader that copies decoded chunks into pieces, and the device's writes). With
// a decoder on every core those two wait their turn, and so does the device (measured on loop
// devices on 8 cores: the copy took 1.08x as long as dd with 8 decoders, 0.96x with 6).
unsigned copy_decode_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 2 ? cores - 2 : 1;
}

// Pieces of a copy filled or being written at once: one written while the next waits and the
// one after it is filled.
constexpr unsigned kPiecesInFlight = 3;

// Writes a copy's pieces to the device in order, straight to the medium where the device allows
// it: nothing waits in the cache to be pushed out, and the copy is faster than through the cache
// (measured on loop devices). 0, or the errno of a write that failed.
class PieceWrites {
 public:
  explicit PieceWrites(int fd) : fd_(fd), direct_(platform::begin_direct_writes(fd) == 0) {}

  int operator()(const uint8_t* data, uint64_t count, uint64_t offset) {
    const bool done = direct_ && write_fully(fd_, data, count, offset);
    if (direct_ && !done) {
      // A device may refuse a direct write for reasons of its own (its alignment, its driver):
      // the piece and the rest go through the cache, whose failures are the device's.
      platform::end_direct_writes(fd_);
      direct_ = false;
    }
    // Through the cache, the piece before this one is on the device by the time this one is
    // cached: at most two pieces wait in memory, and the device writes one while the next is read.
    if (!done && (!write_fully(fd_, data, count, offset) || platform::start_writeback(fd_, offset, count) != 0 ||
                  platform::finish_writeback(fd_, offset - previous_, previous_) != 0)) {
      return errno != 0 ? errno : EIO;
    }
    previous_ = count;
    return 0;
  }

 private:
  int fd_;
  bool direct_;
  uint64_t previous_ = 0;  // bytes of the piece before, which end where this one starts
};

// Copies the whole of `partition` to the start of `device` and flushes it to the device, noting
// each piece in `written` when there is one; reports to `progress`. The pieces are written behind
// the reads: the device is handed the next piece while the image is read further. Failures store
// error 808 or 1, or 807 unless the image's `checks` stopped a read.
CopyEnd copy_partition(KV::ByteStream& partition, KV::RawDisk& device, const KV::UDIFTableChecks& checks,
                       WrittenPieces* written, CloneProgress& progress, LogScope& scope, KV::ErrorSlot error) {
  const uint64_t total = partition.length;
  uint64_t offset = 0;  // bytes read so far, and where the next piece goes
  // Stops at the write under way on every way out.
  KV::WriteBehind writes(PieceWrites(device.fd), kClonePieceBytes, kPiecesInFlight);

  while (offset < total) {
    // Every piece, with or without a caller that watches the progress: a canceled copy stops
    // within one piece.
    if (cancel_pending()) {
      fail_canceled(scope, error);
      return CopyEnd::failed;
    }
    uint8_t* buffer = writes.next();
    if (buffer == nullptr) break;  // a write failed: told below
    const uint64_t want = std::min(total - offset, kClonePieceBytes);
    const int64_t got = partition.read(buffer, want);
    if (got < 1) {
      if (checks.failure()) return CopyEnd::checksumFailed;
      set_error(error, ToolError::image_read_failed, "Failed to read disk image (%d).", static_cast<int>(got));
      scope.fail("dmg read error %d", static_cast<int>(got));
      return CopyEnd::failed;
    }
    const uint64_t count = std::min(static_cast<uint64_t>(got), want);
    if (written != nullptr) written->add(buffer, count);
    writes.queue(count, offset);
    offset += count;
    // The writes catch up before a report: what it counts is on the device, and nothing after
    // it is written when the answer stops the copy.
    if (progress.due() || offset == total) {
      if (const int failure = writes.wait(); failure != 0) {
        fail_destination_write(scope, error, failure);
        return CopyEnd::failed;
      }
      if (!progress.written(offset)) {
        fail_canceled(scope, error);
        return CopyEnd::failed;
      }
    }
  }
  if (const int failure = writes.wait(); failure != 0) {
    fail_destination_write(scope, error, failure);
    return CopyEnd::failed;
  }

  // The device's cache (the kernel's, or the device's own after direct writes) may hold what was
  // written: only a flush that succeeds puts it on the device, and a failing one is a failed write.
  if (!device.flush()) {
    fail_destination_write(scope, error, device.error);
    return CopyEnd::failed;
  }
  return CopyEnd::copied;
}

// After a table failed its check, or the device did not give the copy back: whatever of the copy
// is on the device must not pass for a volume, so its headers go.
void clear_failed_copy(LogContext* context, KV::RawDisk& device, uint64_t volumeBytes) {
  if (const int cause = clear_volume_headers(device.fd, volumeBytes); cause != 0) {
    LogContext::print(context, 1, "can't clear the volume headers of the copy: %s", std::strerror(cause));
  } else {
    LogContext::print(context, 2, "cleared the volume headers of the copy");
  }
}

// Has `image` check the tables that a copy of the byte window `range` of its disk reads whole.
void check_tables_along(KV::DiskImageUDIF& image, const PartitionRange& range) {
  const uint64_t sector = image.sectorSize();
  // The sectors that the window touches, rounded out at both ends; no sum can wrap.
  const uint64_t count = range.length / sector + (range.offset % sector + range.length % sector + sector - 1) / sector;
  image.checkTablesAlong(range.offset / sector, count);
}

// Everything that refuses the destination and can be known before anything of it is unmounted:
// it is a block device, not in use (what `free` unmounts aside), holds neither the `image` (as the
// copy reads it) nor a kept file, is not write-protected, and has room for the `needed` bytes of
// the partition. False after storing 805 or 806.
bool check_destination(LogContext* context, const CloneDestination& destination, const KeptFile& image,
                       uint64_t needed, LogScope& scope, KV::ErrorSlot error) {
  std::vector<KeptFile> kept = {image};
  for (const std::string& path : destination.kept) kept.push_back({path});
  std::string why;
  // Asked before the device is opened at all: the system may keep even readers off its disk.
  if (const int refusal = destination_refusal(destination.device, static_cast<bool>(destination.free), kept, why);
      refusal != 0) {
    LogContext::print(context, 2, "%s", why.c_str());
    return fail_destination_open(scope, error, refusal);
  }
  KV::RawDisk device(destination.device);
  if (!device.open(O_RDONLY)) return fail_destination_open(scope, error, device.error);
  // A write-protected device would refuse the open for writing only after the unmount.
  bool readOnly = false;
  if (platform::disk_read_only(device.fd, &readOnly) == 0 && readOnly) return fail_destination_open(scope, error, EROFS);
  // The partition is what will be written, so it is what must fit.
  const uint64_t deviceBytes = uint64_t{device.blockSize} * device.blockCount;
  if (deviceBytes < needed) {
    set_error(error, ToolError::invalid_disk_size, "Invalid disk size.");
    scope.fail("invalid disk size (%llu, %llu)", static_cast<unsigned long long>(deviceBytes),
               static_cast<unsigned long long>(needed));
    return false;
  }
  return true;
}

// The image at `path`, the disk inside it and the window over its HFS+ partition, the disk's
// partition map listed in the step log when `list`; no partition after storing 800 to 804.
struct ImagePartition {
  std::shared_ptr<KV::DiskImageUDIF> image;
  std::shared_ptr<KV::ByteStream> disk;
  PartitionRange range;
  std::shared_ptr<KV::ByteStream> partition;
};

ImagePartition open_image_partition(LogContext* context, const std::string& path, int image_file, bool list,
                                    LogScope& scope, KV::ErrorSlot error) {
  ImagePartition opened;
  ImageDisk image = open_image_disk(context, path, image_file, scope, error);
  opened.image = std::move(image.image);
  opened.disk = std::move(image.disk);
  if (!opened.disk) return opened;
  if (list) log_partitions(context, opened.disk);
  if (!find_hfs_partition(context, opened.disk, scope, error, opened.range)) return opened;
  std::shared_ptr<KV::ByteStream> partition = KV::openPartition(opened.disk, opened.range);
  if (!partition || !partition->isOpen) {
    set_error(error, ToolError::partition_not_opened, "Failed to open partition.");
    scope.fail("can't open partition");
    return opened;
  }
  opened.partition = std::move(partition);
  return opened;
}

}  // namespace

bool check_clone_destination(LogContext* context, const std::string& imagePath, const CloneDestination& destination,
                             KV::ErrorSlot error, int image_file) {
  LogScope scope(context, "check_dest");
  LogContext::print(context, 3, "device: %s", destination.device.c_str());
  const ImagePartition source = open_image_partition(context, imagePath, image_file, false, scope, error);
  return source.partition &&
         check_destination(context, destination, {imagePath, image_file}, source.partition->length, scope, error);
}

bool clone_dmg(LogContext* context, const std::string& imagePath, const CloneDestination& destination,
               KV::ErrorSlot error, ProgressCallback* progress, int image_file) {
  LogScope scope(context, "clone");
  LogContext::print(context, 3, "dmg: %s", imagePath.c_str());
  LogContext::print(context, 3, "device: %s", destination.device.c_str());

  const ImagePartition source = open_image_partition(context, imagePath, image_file, true, scope, error);
  if (!source.partition) return false;
  const std::shared_ptr<KV::DiskImageUDIF>& image = source.image;
  const std::shared_ptr<KV::ByteStream>& partition = source.partition;
  const PartitionRange& range = source.range;

  // The tables' checks must be in place before the first chunk is decoded. The decoding begins
  // now, and goes on while the destination is checked, freed and probed: the copy's first write
  // need not wait for it.
  check_tables_along(*image, range);
  image->decodeAheadFrom(range.offset / image->sectorSize(), copy_decode_threads());
  const KV::UDIFTableChecks& checks = *image->tableChecks();

  if (!check_destination(context, destination, {imagePath, image_file}, partition->length, scope, error)) return false;
  // A run canceled by now leaves the destination's volumes mounted.
  if (cancel_pending()) return fail_canceled(scope, error);
  if (destination.free && !destination.free()) {
    scope.fail("can't free disk");
    return false;
  }
  KV::RawDisk device(destination.device);
  if (!device.open(O_RDWR)) return fail_destination_open(scope, error, device.error);
  if (destination.probe && !probe_destination(context, device, error)) {
    scope.fail("probe");
    return false;
  }

  CloneProgress report(progress, partition->length, destination.read_back);
  std::optional<WrittenPieces> written;
  if (destination.read_back) written.emplace(kClonePieceBytes);
  const CopyEnd end = copy_partition(*partition, device, checks, written ? &*written : nullptr, report, scope, error);
  if (end == CopyEnd::failed) return false;
  log_table_checks(context, checks);
  if (end == CopyEnd::checksumFailed) {
    clear_failed_copy(context, device, partition->length);
    return fail_table_checksum(checks, scope, error);
  }
  if (written) {
    std::optional<uint64_t> difference;
    if (!read_back_copy(destination.device, device.blockSize, *written, *partition, report, scope, error, difference))
      return false;
    if (difference) {
      clear_failed_copy(context, device, partition->length);
      return fail_kept_difference(scope, error, *difference);
    }
    LogContext::print(context, 3, "read back %llu bytes as written", static_cast<unsigned long long>(written->bytes()));
  }
  if (!device.close()) return fail_destination_write(scope, error, device.error);
  report.end();
  return true;
}
