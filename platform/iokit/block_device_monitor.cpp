/*
 * Passes batches from an optional event source to the tracker and returns the tracker's notices;
 * without a source, only scans find changes.
 */
#include "platform/iokit/block_device_monitor.h"

#include <cerrno>

#include "platform/iokit/kernel_block_events.h"

namespace platform::iokit {
namespace {

// Enough batches to empty any queue the kernel keeps for one socket.
constexpr int max_dropped_batches = 64;

}  // namespace

std::unique_ptr<BlockDeviceMonitor> BlockDeviceMonitor::open_system(SysfsReader sysfs, const EventOpener& open_events) {
  std::error_code ec;
  std::unique_ptr<BlockEventSource> source = open_events ? open_events(ec) : KernelBlockEvents::open(ec);
  // A null source without a reason gets ENOTSUP, so source_error() is set exactly when there are
  // no events.
  if (source) ec.clear();
  else if (!ec) ec.assign(ENOTSUP, std::system_category());
  return std::make_unique<BlockDeviceMonitor>(std::move(source), std::move(sysfs), ec);
}

BlockDeviceMonitor::BlockDeviceMonitor(std::unique_ptr<BlockEventSource> source, SysfsReader sysfs,
                                       std::error_code source_error)
    : source_(std::move(source)), source_error_(source_error), tracker_(std::move(sysfs)) {}

std::vector<DeviceNotice> BlockDeviceMonitor::discover() {
  if (source_) {
    for (int i = 0; i < max_dropped_batches; ++i) {
      BlockEventBatch dropped = source_->read_events();
      // An empty batch marked lost does not end the drain. Draining comes before the scan, so an
      // event that arrives during the scan stays queued for read_events().
      if (dropped.events.empty() && !dropped.lost) break;
    }
  }
  return tracker_.discover();
}

std::vector<DeviceNotice> BlockDeviceMonitor::read_events() {
  if (!source_) return {};
  BlockEventBatch batch = source_->read_events();
  std::vector<DeviceNotice> notices = tracker_.handle(batch.events);
  // The scan runs after the batch is handled, so it adds only changes the tracker does not know
  // yet.
  if (batch.lost) {
    std::vector<DeviceNotice> found = tracker_.rescan();
    notices.insert(notices.end(), found.begin(), found.end());
  }
  return notices;
}

}  // namespace platform::iokit
