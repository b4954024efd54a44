// Mounts and unmounts through the kernel's own file-system drivers, by way of libmount (which
// also runs the mount helper that some file-system types have).
#pragma once

#include <string>

#include "platform/volumes/volume_error.h"

namespace platform::volumes {

// Mounts `device` (file-system type `type`) on the existing folder `mount_point` with the
// comma-separated `options`. False with the errno of the failure.
bool kernel_mount(const std::string& device, const std::string& type, const std::string& mount_point,
                  const std::string& options, volume_error& error);

// Unmounts the topmost mount on `mount_point`: never detached lazily, so a volume in use stays
// mounted and the unmount fails with EBUSY. `force` asks the kernel to abort what the file system
// has in flight; only network file systems honour it, so a busy local volume still fails.
bool kernel_unmount(const std::string& mount_point, volume_error& error, bool force = false);

}  // namespace platform::volumes
