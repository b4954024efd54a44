#include "platform/io_priority.h"

#include <linux/ioprio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

// IOPRIO_WHO_PROCESS with 0 names the calling thread, not the whole process.
int set_thread_io_throttled() {
  if (syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0)) != 0) return errno;
  return 0;
}

int thread_io_priority_class(int thread_id) {
  const long value = syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, thread_id);
  if (value < 0) return -1;
  return static_cast<int>(IOPRIO_PRIO_CLASS(value));
}

}  // namespace platform
