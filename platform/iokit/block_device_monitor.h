// The machine's media as the disk-event monitor thread follows them: a block-event source and a
// device tracker together. With kernel events, the thread watches descriptor() and calls
// read_events() whenever it is readable; without them (the netlink socket could not be opened),
// it calls rescan() every rescan_interval instead. Either way the answers are the tracker's
// notices, and the first call is discover(). Whenever read_failure() is set after a call (a device
// or the list of them could not be read), the thread calls rescan() again after retry_interval,
// and so on until a scan reads everything: with kernel events no other scan would come.
//
// Not thread-safe: it belongs to the thread that reads it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <system_error>

#include "platform/iokit/block_device_tracker.h"
#include "platform/iokit/block_event_source.h"

namespace platform::iokit {

class BlockDeviceMonitor {
 public:
  // How often the device list is read when there are no kernel events.
  static constexpr std::chrono::milliseconds rescan_interval{1000};
  // How soon the device list is read again after a read failed.
  static constexpr std::chrono::milliseconds retry_interval{500};

  // Opens the source of kernel events; null with the reason when it cannot.
  using EventOpener = std::function<std::unique_ptr<BlockEventSource>(std::error_code& ec)>;

  // The machine's monitor, reading devices through `sysfs`: kernel events when the netlink socket
  // opens (`open_events`, the kernel's own by default); otherwise rescans only, with the reason in
  // source_error() for the caller to report.
  static std::unique_ptr<BlockDeviceMonitor> open_system(SysfsReader sysfs = SysfsReader(),
                                                         const EventOpener& open_events = {});

  // Events from `source` (null: none, rescans only, for the reason `source_error`); devices read
  // through `sysfs`.
  BlockDeviceMonitor(std::unique_ptr<BlockEventSource> source, SysfsReader sysfs, std::error_code source_error = {});

  // Why there are no kernel events; clear when there are.
  const std::error_code& source_error() const { return source_error_; }

  // The descriptor to watch for POLLIN; -1 without events.
  int descriptor() const { return source_ ? source_->descriptor() : -1; }
  // Whether rescan() must be called every rescan_interval.
  bool needs_rescans() const { return source_ == nullptr; }

  // The initial discovery: every medium present, then discovery_completed. Events that waited
  // from before are dropped, since the scan already sees what they told of.
  std::vector<DeviceNotice> discover();
  // The notices of the events that wait; a rescan's when the source lost events.
  std::vector<DeviceNotice> read_events();
  // The notices of a scan of the device list.
  std::vector<DeviceNotice> rescan() { return tracker_.rescan(); }
  // Why the devices could not all be read since the last scan that read them; clear when they
  // could (BlockDeviceTracker::read_failure).
  const std::error_code& read_failure() const { return tracker_.read_failure(); }
  // Whether `name` is a medium that was matched and has not been terminated since.
  bool knows(const std::string& name) const { return tracker_.knows(name); }

 private:
  std::unique_ptr<BlockEventSource> source_;
  std::error_code source_error_;
  BlockDeviceTracker tracker_;
};

}  // namespace platform::iokit
