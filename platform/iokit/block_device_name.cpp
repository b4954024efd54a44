#include "platform/iokit/block_device_name.h"

#include <sys/sysmacros.h>

#include "platform/iokit/block_device_state.h"

namespace platform::iokit {

std::optional<std::string> block_device_name(const SysfsReader& sysfs, uint64_t device) {
  std::error_code ignored;
  return block_device_name(sysfs, device, ignored);
}

std::optional<std::string> block_device_name(const SysfsReader& sysfs, uint64_t device, std::error_code& ec) {
  // Major 0 is the kernel's anonymous devices: no block device has it.
  if (major(device) == 0) return std::nullopt;
  const std::optional<std::string> name =
      sysfs.link_name("dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)), ec);
  if (!name) return std::nullopt;
  const std::optional<std::string> folder = block_device_folder(sysfs, *name, ec);
  if (!folder) return std::nullopt;
  // The link is read before the device: a device that went meanwhile and came back under its
  // name may have left the number to another.
  if (device_number_at(sysfs, *folder, ec) != device || ec) return std::nullopt;
  return name;
}

}  // namespace platform::iokit
