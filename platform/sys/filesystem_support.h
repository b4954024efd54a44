// Whether this system can mount a kind of file system.
#pragma once

#include <string>

namespace platform::sys {

struct filesystem_support_sources {
  std::string proc_filesystems = "/proc/filesystems";  // the kernel's file-system drivers
  std::string sbin = "/sbin";                          // where mount(8) finds its helpers
};

// Original rule: the mount helper "/sbin/mount_TYPE" exists. Linux: the kernel has a driver for
// `type` (it is listed in /proc/filesystems) or mount(8) has a helper "/sbin/mount.TYPE" (a FUSE
// driver, such as exfat-fuse's).
bool filesystem_supported(const std::string& type, const filesystem_support_sources& sources = {});

}  // namespace platform::sys
