/*
 * Fetches one kernel value from its source (/proc/stat, gethostid, uname or sysinfo) into a local
 * variable and hands it to a shared copying step, which alone writes the caller's buffer and
 * length. A source that fails returns before that step, so both then stay as they were.
 */
#include "platform/sysctl.h"

#include <sys/sysinfo.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace platform {
namespace {

// On entry *length must hold the room in buffer. With 48 bytes of data and room for 20, the first
// 20 are copied, *length becomes 20 and the answer is -1. With no room nothing is copied, and
// buffer is not touched.
int copy_out(const void* data, size_t size, void* buffer, size_t* length) {
  size_t n = size < *length ? size : *length;
  if (n) std::memcpy(buffer, data, n);
  *length = n;
  if (n < size) {
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

// The NUL counts as part of the value, so "abc" needs 4 bytes; a text that was cut ends without
// one.
int copy_text(const char* text, void* buffer, size_t* length) {
  return copy_out(text, std::strlen(text) + 1, buffer, length);
}

// The boot time in whole seconds since 1970, from the "btime" line of /proc/stat.
bool boot_time(timeval* out) {
  FILE* f = std::fopen("/proc/stat", "re");
  if (!f) return false;
  char line[256];
  bool found = false;
  // A line longer than the buffer arrives in pieces, which do no harm: a piece counts only if it
  // starts with "btime" and a number follows.
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long seconds = 0;
    if (std::sscanf(line, "btime %llu", &seconds) == 1) {
      out->tv_sec = static_cast<time_t>(seconds);
      out->tv_usec = 0;
      found = true;
      break;
    }
  }
  std::fclose(f);
  if (!found) errno = ENOENT;
  return found;
}

}  // namespace

int sysctl_value(KernelValue value, void* buffer, size_t* length) {
  switch (value) {
    case KernelValue::boot_time: {
      timeval tv{};
      if (!boot_time(&tv)) return -1;
      return copy_out(&tv, sizeof tv, buffer, length);
    }
    case KernelValue::host_id: {
      int32_t id = static_cast<int32_t>(gethostid());
      return copy_out(&id, sizeof id, buffer, length);
    }
    case KernelValue::host_name:
    case KernelValue::os_release:
    case KernelValue::os_version: {
      utsname names;
      if (uname(&names) != 0) return -1;
      const char* text = value == KernelValue::host_name    ? names.nodename
                         : value == KernelValue::os_release ? names.release
                                                            : names.version;
      return copy_text(text, buffer, length);
    }
    case KernelValue::vm_meter: {
      struct sysinfo info;
      if (sysinfo(&info) != 0) return -1;
      // The order is the layout that callers index. The memory and swap counts are in units of
      // mem_unit, which travels along as the tenth number.
      uint32_t meter[12] = {
          info.procs,
          static_cast<uint32_t>(info.totalram), static_cast<uint32_t>(info.freeram),
          static_cast<uint32_t>(info.sharedram), static_cast<uint32_t>(info.bufferram),
          static_cast<uint32_t>(info.totalswap), static_cast<uint32_t>(info.freeswap),
          static_cast<uint32_t>(info.totalhigh), static_cast<uint32_t>(info.freehigh),
          info.mem_unit, static_cast<uint32_t>(info.uptime), static_cast<uint32_t>(info.loads[0])};
      return copy_out(meter, sizeof meter, buffer, length);
    }
  }
  errno = ENOENT;
  return -1;
}

}  // namespace platform
