// The kernel's own block-device events (uevents of the "block" subsystem), read through libudev's
// monitor on the kernel's netlink source. The udev daemon's source is not used: this system runs
// without the daemon, and its events would only repeat the kernel's with properties the tracker
// does not need. libudev accepts only messages that the kernel itself sent.
#pragma once

#include <memory>
#include <system_error>

#include "platform/iokit/block_event_source.h"

struct udev;
struct udev_monitor;

namespace platform::iokit {

class KernelBlockEvents final : public BlockEventSource {
 public:
  // Opens and binds the netlink socket; from then on the kernel queues events for it. Null with
  // `ec` set when the socket cannot be opened or bound (no netlink in this namespace, no right
  // to it).
  static std::unique_ptr<KernelBlockEvents> open(std::error_code& ec);

  ~KernelBlockEvents() override;
  KernelBlockEvents(const KernelBlockEvents&) = delete;
  KernelBlockEvents& operator=(const KernelBlockEvents&) = delete;

  int descriptor() const override;
  BlockEventBatch read_events() override;

 private:
  KernelBlockEvents(udev* context, udev_monitor* monitor);

  udev* context_;
  udev_monitor* monitor_;
};

}  // namespace platform::iokit
