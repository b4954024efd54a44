// The kernel name of a block device, from its device number: how the mount table's numbers, the
// swap list's and a device node's st_rdev become media. sysfs links each number to its device
// (dev/block/MAJOR:MINOR), and every reader of such a number names its device here, so that a
// mount, the system disk and a writer's look at a device agree on which device a number is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "platform/iokit/sysfs_reader.h"

namespace platform::iokit {

// The kernel name of the block device with number `device`: the name that the number's link
// gives, when that name is a block device by block_device_folder's rule (a kernel name, in the
// block class under it, not hidden) whose own number is still `device`. Nothing for an anonymous
// number (major 0), a number without a device, and a link that names no kernel device or a
// device that has another number now (it went and came back, leaving its old number to another).
// The overload with an error_code sets it when a read failed (sysfs_reader.h): the answer is then
// unknown.
std::optional<std::string> block_device_name(const SysfsReader& sysfs, uint64_t device);
std::optional<std::string> block_device_name(const SysfsReader& sysfs, uint64_t device, std::error_code& ec);

}  // namespace platform::iokit
