// Kernel values by name, in the manner of the original platform's sysctl: the value is copied
// into the caller's buffer, cut to fit, and the number of bytes copied is reported back.
// Only the names this tree asks for exist.
#pragma once

#include <cstddef>

namespace platform {

enum class KernelValue {
  boot_time,   // struct timeval of the boot time
  host_id,     // 32-bit host identifier
  host_name,   // NUL-terminated text
  os_release,  // NUL-terminated text
  os_version,  // NUL-terminated text
  vm_meter,    // process and memory counters, twelve 32-bit numbers
};

// Copies `value` into `buffer` (at most *length bytes) and sets *length to the bytes copied.
// 0; or -1 with errno: ENOMEM when the value was cut to fit (the part that fits is copied),
// or the errno of the failed source.
int sysctl_value(KernelValue value, void* buffer, size_t* length);

}  // namespace platform
