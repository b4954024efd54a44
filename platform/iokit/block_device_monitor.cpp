#include "platform/iokit/block_device_monitor.h"

#include "foundation/log.h"
#include "platform/iokit/kernel_block_events.h"

namespace platform::iokit {
namespace {

// Enough batches to empty any queue the kernel keeps for one socket.
constexpr int max_dropped_batches = 64;

}  // namespace

std::unique_ptr<BlockDeviceMonitor> BlockDeviceMonitor::open_system(const EventOpener& open_events) {
  std::error_code ec;
  std::unique_ptr<BlockEventSource> source = open_events ? open_events(ec) : KernelBlockEvents::open(ec);
  if (!source)
    KV::log::write(1, "Cannot receive the kernel's device events (%s); looking for disks every %d ms instead",
                   ec.message(), static_cast<int>(rescan_interval.count()));
  return std::make_unique<BlockDeviceMonitor>(std::move(source), SysfsReader("/sys"));
}

BlockDeviceMonitor::BlockDeviceMonitor(std::unique_ptr<BlockEventSource> source, SysfsReader sysfs)
    : source_(std::move(source)), tracker_(std::move(sysfs)) {}

std::vector<DeviceNotice> BlockDeviceMonitor::discover() {
  if (source_) {
    for (int i = 0; i < max_dropped_batches; ++i) {
      BlockEventBatch dropped = source_->read_events();
      if (dropped.events.empty() && !dropped.lost) break;
    }
  }
  return tracker_.discover();
}

std::vector<DeviceNotice> BlockDeviceMonitor::read_events() {
  if (!source_) return {};
  BlockEventBatch batch = source_->read_events();
  std::vector<DeviceNotice> notices = tracker_.handle(batch.events);
  if (batch.lost) {
    std::vector<DeviceNotice> found = tracker_.rescan();
    notices.insert(notices.end(), found.begin(), found.end());
  }
  return notices;
}

}  // namespace platform::iokit
