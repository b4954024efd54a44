// Where a thread of this process waits in the kernel, from /proc/self/task/<tid>/syscall: a test
// that must act while a thread waits in a particular call (a poll, an open of a FIFO, a sleep)
// waits until it sits there, instead of guessing how long the thread takes to get there.
//
//   ASSERT_TRUE(qmtest::wait_for([&] { return qmtest::thread_waits_in(tid, {SYS_poll, SYS_ppoll}); }));
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <optional>

namespace qmtest {

// The number of the system call in which thread `tid` of this process sleeps; nothing while it
// runs (the kernel answers only for a thread that sleeps), sleeps outside a call, or has gone.
std::optional<long> sleeping_call(pid_t tid);

// Whether thread `tid` of this process sleeps in one of `calls` (SYS_ numbers).
bool thread_waits_in(pid_t tid, std::initializer_list<long> calls);

}  // namespace qmtest
