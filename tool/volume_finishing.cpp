#include "tool/volume_finishing.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>

#include "foundation/file_io.h"
#include "foundation/format.h"
#include "platform/uncached_reads.h"
#include "platform/unique_descriptor.h"
#include "storage/hfs_volume.h"
#include "storage/hfs_write_record.h"
#include "storage/mapped_bytes.h"
#include "storage/raw_disk.h"
#include "tool/cancel_flag.h"
#include "tool/destination_failures.h"
#include "tool/destination_writes.h"
#include "tool/tool_error.h"

namespace {

// Frees the editor's handles on every way out, before the device is closed.
struct OpenVolume {
  HFSVolume* volume = nullptr;
  HFSCatalog* catalog = nullptr;
  ~OpenVolume() {
    hfs_catalogClose(catalog);
    hfs_close(volume);
  }
};

bool rename_volume(HFSCatalog* catalog, const std::string& name) {
  try {
    return hfs_volumeNameOverwrite(catalog, korvane::u8string(name));
  } catch (const std::exception&) {
    return false;  // a name that is not UTF-8 has no HFS+ form
  }
}

// Grows, re-identifies, renames and cleans the volume on the open `device`, noting every write in
// `record`, and releases the editor's handles. The message of the edit that failed; empty when every edit succeeded, or
// when the run was canceled (`canceled` set) between two edits: each edit is whole.
std::string edit_volume(const KV::RawDisk& device, const std::string& volume_name, HFSWriteRecord& record,
                        bool& canceled) {
  const auto stop = [&canceled] { return canceled = cancel_pending(); };
  OpenVolume open;
  if (stop()) return {};
  if (int r = hfs_open(device.fd, &open.volume, nullptr); r != 0) return format_str("Failed to open file system: %d.", r);
  open.volume->writeRecord = &record;
  const uint64_t device_bytes = uint64_t{device.blockSize} * device.blockCount;
  const uint64_t block = open.volume->allocationBlockSize;
  // A volume that fills the device has nothing to grow into, and the editor refuses a resize to
  // the same size: the copy of an image as large as its destination must still be finished.
  const bool fills_device = device_bytes / block * block == uint64_t{open.volume->totalBlocks} * block;
  if (!fills_device) {
    if (stop()) return {};
    if (int r = hfs_resize(open.volume, device_bytes); r != 0) return format_str("Failed to resize file system: %d.", r);
  }
  if (stop()) return {};
  if (int r = hfs_newVolumeID(open.volume); r != 0) return format_str("Failed to create new volume ID: %d.", r);
  if (stop()) return {};
  if (int r = hfs_catalogOpen(open.volume, &open.catalog); r != 0) return format_str("Failed to open catalog: %d.", r);
  if (stop()) return {};
  if (!rename_volume(open.catalog, volume_name)) return "Failed to rename volume.";
  if (stop()) return {};
  if (hfs_cleanOpenDir(open.volume) != 0) return "Failed to clean open dir.";
  return {};
}

// Pieces of the read-back of the edits; a range of the bitmap may be large.
constexpr uint64_t kReadBackPieceBytes = 1 << 20;

// Reads back every range of `record` from the device at `path`, past every cache. 0 with the first
// byte that the device does not give back as written in `difference` (none when every byte
// matches); ECANCELED when the run was canceled; or the errno of a read that failed.
int read_back_edits(const std::string& path, const HFSWriteRecord& record, std::optional<uint64_t>& difference) {
  const platform::UniqueDescriptor fd(platform::open_uncached_reader(path));
  if (fd.get() < 0) return errno;
  // The editor writes whole device blocks: each range and piece is as aligned as direct reads want.
  const KV::MappedBytes buffer(kReadBackPieceBytes);
  for (const auto& [offset, bytes] : record.ranges()) {
    for (uint64_t at = 0; at < bytes.size(); at += kReadBackPieceBytes) {
      if (cancel_pending()) return ECANCELED;
      const uint64_t n = std::min<uint64_t>(kReadBackPieceBytes, bytes.size() - at);
      errno = 0;
      const ssize_t got = kv_pread(fd.get(), buffer.data(), n, offset + at);
      if (got != static_cast<ssize_t>(n)) return got < 0 ? errno : EIO;
      const auto written = bytes.begin() + static_cast<ptrdiff_t>(at);
      const auto differs = std::mismatch(written, written + static_cast<ptrdiff_t>(n), buffer.data());
      if (differs.second != buffer.data() + n) {
        difference = offset + at + static_cast<uint64_t>(differs.second - buffer.data());
        return 0;
      }
    }
  }
  return 0;
}

// After the read-back of the edits found a difference: the volume must not pass for a finished
// one, so its headers go.
void clear_unkept_volume(LogContext* context, const KV::RawDisk& device) {
  if (const int cause = clear_volume_headers(device.fd, uint64_t{device.blockSize} * device.blockCount); cause != 0) {
    LogContext::print(context, 1, "can't clear the volume headers of the finished volume: %s", std::strerror(cause));
  } else {
    LogContext::print(context, 2, "cleared the volume headers of the finished volume");
  }
}

}  // namespace

bool finish_cloned_volume(LogContext* context, LogScope& scope, const std::string& destination,
                          const std::string& volume_name, KV::ErrorSlot error) {
  KV::RawDisk device(destination);
  HFSWriteRecord record;
  std::string failure;
  bool canceled = false;
  if (!device.open(O_RDWR)) {
    failure = format_str("Failed to open disk: %s.", std::strerror(device.error));
  } else {
    failure = edit_volume(device, volume_name, record, canceled);
    // The edits may wait in the device's cache until it is flushed: a flush that fails has lost
    // them, and the volume is not finished.
    if (failure.empty() && !device.flush()) failure = format_str("Failed to close disk: %s.", std::strerror(device.error));
    if (failure.empty() && !canceled) {
      std::optional<uint64_t> difference;
      const int read = read_back_edits(destination, record, difference);
      if (read == ECANCELED) return fail_canceled(scope, error);
      if (read != 0) return fail_destination_write(scope, error, read);
      if (difference) {
        clear_unkept_volume(context, device);
        return fail_kept_difference(scope, error, *difference);
      }
      LogContext::print(context, 3, "read back the %llu bytes of the edits as written",
                        static_cast<unsigned long long>(record.bytes()));
    }
    if (!device.close() && failure.empty()) failure = format_str("Failed to close disk: %s.", std::strerror(device.error));
  }
  if (failure.empty() && canceled) return fail_canceled(scope, error);
  if (failure.empty()) return true;
  set_error(error, ToolError::hfs_finishing_failed, "%s", failure.c_str());
  scope.fail("finalize");
  return false;
}
