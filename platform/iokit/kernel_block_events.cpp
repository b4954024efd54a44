#include "platform/iokit/kernel_block_events.h"

#include <libudev.h>

#include <cerrno>

namespace platform::iokit {
namespace {

// Enough for the events of several disks with many partitions arriving at once; libudev sets it
// with the privileged option when it can and leaves the system's default otherwise.
constexpr int receive_buffer_bytes = 4 << 20;
// A uevent carries a dozen variables; more is not a block device's event.
constexpr size_t max_environment_entries = 64;

std::error_code last_error(int fallback) {
  return std::error_code(errno != 0 ? errno : fallback, std::system_category());
}

UeventEnvironment environment_of(udev_device* device) {
  UeventEnvironment environment;
  udev_list_entry* entry = udev_device_get_properties_list_entry(device);
  for (size_t n = 0; entry && n < max_environment_entries; entry = udev_list_entry_get_next(entry), ++n) {
    const char* name = udev_list_entry_get_name(entry);
    const char* value = udev_list_entry_get_value(entry);
    if (name && value) environment.emplace(name, value);
  }
  return environment;
}

}  // namespace

std::unique_ptr<KernelBlockEvents> KernelBlockEvents::open(std::error_code& ec) {
  errno = 0;
  udev* context = udev_new();
  if (!context) {
    ec = last_error(ENOMEM);
    return nullptr;
  }
  errno = 0;
  udev_monitor* monitor = udev_monitor_new_from_netlink(context, "kernel");
  if (!monitor) {
    ec = last_error(EPROTONOSUPPORT);
    udev_unref(context);
    return nullptr;
  }
  std::unique_ptr<KernelBlockEvents> source(new KernelBlockEvents(context, monitor));
  int rc = udev_monitor_filter_add_match_subsystem_devtype(monitor, "block", nullptr);
  if (rc >= 0) rc = udev_monitor_enable_receiving(monitor);
  if (rc < 0) {
    ec.assign(-rc, std::system_category());
    return nullptr;
  }
  udev_monitor_set_receive_buffer_size(monitor, receive_buffer_bytes);
  ec.clear();
  return source;
}

KernelBlockEvents::KernelBlockEvents(udev* context, udev_monitor* monitor) : context_(context), monitor_(monitor) {}

KernelBlockEvents::~KernelBlockEvents() {
  udev_monitor_unref(monitor_);
  udev_unref(context_);
}

// libudev opens its socket non-blocking and close-on-exec.
int KernelBlockEvents::descriptor() const { return udev_monitor_get_fd(monitor_); }

BlockEventBatch KernelBlockEvents::read_events() {
  BlockEventBatch batch;
  // Each pass takes one message off the socket, so a run of refused messages ends too.
  for (size_t pass = 0; pass < 2 * max_batch && batch.events.size() < max_batch; ++pass) {
    errno = 0;
    udev_device* device = udev_monitor_receive_device(monitor_);
    if (!device) {
      if (errno == ENOBUFS) {
        batch.lost = true;
        continue;  // the socket goes on delivering what came after the overrun
      }
      break;  // nothing more waits (EAGAIN), or a message that was not the kernel's
    }
    std::optional<BlockEvent> event = parse_block_event(environment_of(device));
    udev_device_unref(device);
    if (event) batch.events.push_back(std::move(*event));
  }
  return batch;
}

}  // namespace platform::iokit
