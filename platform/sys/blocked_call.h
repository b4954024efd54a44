// Which mount a thread of this process is blocked on: the file system that its current system
// call works on, as far as the call names it (a descriptor, a folder descriptor and a path, or an
// absolute path; an openat2 confined below its folder resolves even an absolute path there),
// read from /proc/self/task/<tid>/syscall. A cancel uses it to end the one file-system server
// that holds the thread, and no other.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace platform::sys {

// Whether thread `tid` of this process sits in a system call on the mount whose id (statx's
// stx_mnt_id, the mount table's) is `mount_id` and whose mount point is `mount_point`. False for a
// thread that runs, or sits in a call that names no file (a sleep, a wait), or names one
// elsewhere, or names it only relative to the working folder.
bool thread_blocked_on_mount(pid_t tid, uint64_t mount_id, const std::string& mount_point);

}  // namespace platform::sys
