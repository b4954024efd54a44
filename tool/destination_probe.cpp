/*
 * Checks a drive by running KV::probe_drive over an adapter that writes through the destination's
 * descriptor and reads through a second, uncached one on the whole disk. The placement found first
 * ties the two together: it names the disk to open and gives the start by which offsets are
 * translated. Opening the reader, switching to direct writes and filling in the geometry must all
 * precede the probe. Its result then becomes log lines and a single verdict, in which a failed
 * restore outranks everything else.
 */
#include "tool/destination_probe.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>

#include "foundation/file_io.h"
#include "platform/cancellation.h"
#include "platform/disk_placement.h"
#include "platform/disk_writeback.h"
#include "platform/uncached_reads.h"
#include "platform/unique_descriptor.h"
#include "storage/drive_probe.h"
#include "tool/cancel_flag.h"
#include "tool/destination_failures.h"
#include "tool/tool_error.h"

namespace {

// The smallest block of the probe, whatever the drive's logical block: a page, which direct I/O
// takes on every device.
constexpr uint32_t kProbeBlockBytes = 4096;

// The probe's I/O: writes through the destination, at its own offsets; reads through the whole
// disk, anywhere on it.
class DestinationIO final : public KV::DriveProbeIO {
 public:
  DestinationIO(KV::RawDisk& destination, int disk, uint64_t start) : destination_(destination), disk_(disk), start_(start) {}

  int read(uint64_t offset, uint8_t* block, size_t bytes) override {
    return whole(kv_pread(disk_, block, bytes, offset), bytes);
  }
  int write(uint64_t offset, const uint8_t* block, size_t bytes) override {
    // Offsets count from the start of the whole disk, but this descriptor counts from the
    // destination's own start. With start_ at 1048576, offset 1052672 lands at byte 4096 of the
    // destination. An offset below start_ would wrap round, so writes must stay at or above it.
    return whole(kv_pwrite(destination_.fd, block, bytes, offset - start_), bytes);
  }
  int flush() override { return destination_.flush() ? 0 : destination_.error; }
  bool stopping() override { return cancel_pending(); }
  // What the probe changed goes back also when the run is canceled.
  void puttingBack() override { cleanup_.emplace(); }

 private:
  // Gives 0 or an errno value. A short transfer sets no errno, so it becomes EIO: 512 bytes done
  // of 4096 is a failure, not something to resume.
  static int whole(ssize_t done, size_t bytes) {
    if (done == static_cast<ssize_t>(bytes)) return 0;
    return done < 0 ? errno : EIO;
  }

  KV::RawDisk& destination_;
  int disk_;
  uint64_t start_;
  // Empty until puttingBack, then held until the adapter is destroyed at the end of
  // probe_destination, so the section covers the whole restore.
  std::optional<platform::cancellation::cleanup_section> cleanup_;
};

}  // namespace

bool probe_destination(LogContext* context, KV::RawDisk& device, KV::ErrorSlot error) {
  LogScope scope(context, "probe");
  platform::DiskPlacement placement;
  if (int e = platform::disk_placement(device.fd, placement); e != 0) return fail_destination_open(scope, error, e);
  const platform::UniqueDescriptor disk(platform::open_uncached_reader(placement.disk));
  if (disk.get() < 0) return fail_destination_open(scope, error, errno);
  // Past the cache both ways: what is read back is what the drive kept, not what the system holds.
  // Without it the writes go through the cache, which the probe flushes before it reads.
  platform::begin_direct_writes(device.fd);

  KV::DriveProbeGeometry geometry;
  geometry.driveBytes = placement.diskBytes;
  geometry.destinationStart = placement.start;
  // Widening the block size first keeps the product in 64 bits: 512 times 16777216 is 8589934592,
  // which 32 bits cannot hold.
  geometry.destinationBytes = uint64_t{device.blockSize} * device.blockCount;
  // A drive with 512-byte blocks is probed in 4096-byte ones; one with 8192-byte blocks keeps
  // 8192, as a smaller transfer would not be a whole block.
  geometry.blockBytes = std::max(kProbeBlockBytes, device.blockSize);
  LogContext::print(context, 3, "drive: %s, %llu bytes; destination from byte %llu, %llu bytes", placement.disk.c_str(),
                    static_cast<unsigned long long>(geometry.driveBytes),
                    static_cast<unsigned long long>(geometry.destinationStart),
                    static_cast<unsigned long long>(geometry.destinationBytes));

  DestinationIO io(device, disk.get(), placement.start);
  // Two random draws fill the upper and lower halves of a value made anew for each run.
  const uint64_t run = (uint64_t{std::random_device()()} << 32) ^ std::random_device()();
  const KV::DriveProbeResult r = KV::probe_drive(io, geometry, run);
  LogContext::print(context, 3, "%llu blocks of %u bytes written, %llu read, in units of %llu bytes",
                    static_cast<unsigned long long>(r.blocksWritten), geometry.blockBytes,
                    static_cast<unsigned long long>(r.blocksRead), static_cast<unsigned long long>(r.unitBytes));
  // Tested before the outcome: even a sound or canceled probe fails here, because the destination
  // no longer holds what it held before.
  if (r.putBackError != 0) {
    LogContext::print(context, 1, "can't put the probe's blocks back: %s", std::strerror(r.putBackError));
    return fail_destination_write(scope, error, r.putBackError);
  }
  switch (r.outcome) {
    case KV::DriveProbeResult::Outcome::sound:
      LogContext::print(context, 3, "%s", "the drive keeps what is written");
      return true;
    case KV::DriveProbeResult::Outcome::short_: {
      const auto kept = static_cast<unsigned long long>(r.keptBytes);
      const auto size = static_cast<unsigned long long>(geometry.driveBytes);
      set_error(error, ToolError::invalid_disk_size, "Invalid disk size: the drive keeps %llu of its %llu bytes.", kept,
                size);
      scope.fail("drive keeps %llu of its %llu bytes", kept, size);
      return false;
    }
    case KV::DriveProbeResult::Outcome::stopped:
      return fail_canceled(scope, error);
    // Leaves the switch for the shared return below, which reports the probe's own read or write
    // error.
    case KV::DriveProbeResult::Outcome::failed:
      break;
  }
  return fail_destination_write(scope, error, r.error);
}

// The step is opened here only for a failed open; otherwise the other overload opens it, and a
// scope around both would nest "probe" within itself.
bool probe_destination(LogContext* context, const std::string& device, KV::ErrorSlot error) {
  KV::RawDisk disk(device);
  if (!disk.open(O_RDWR)) {
    LogScope scope(context, "probe");
    return fail_destination_open(scope, error, disk.error);
  }
  return probe_destination(context, disk, error);
}
