// What another thread of this process is doing in the kernel, as /proc/self/task/<tid>/syscall
// shows it: a test that must act while a thread waits in a call looks there, instead of guessing
// how long the thread takes to get there.
#pragma once

#include <sys/types.h>

#include <optional>

namespace qmtest {

// The number of the system call that thread `tid` of this process sits in (SYS_* of
// <sys/syscall.h>); nothing while it runs in user space or has ended.
std::optional<long> current_system_call(pid_t tid);

}  // namespace qmtest
