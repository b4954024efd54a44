// The disk I/O priority of the calling thread, as the original platform's I/O policy call sets
// it: a thread that writes in the background asks to be throttled so that it never slows down
// the reads and writes the user waits for.
#pragma once

namespace platform {

// Puts the calling thread's disk I/O into the idle class: it is served only when no other I/O
// has been asked for lately. 0, or an errno value.
int set_thread_io_throttled();

// The I/O priority class of thread `thread_id` (0: the calling thread) as the kernel numbers
// it: 1 real-time, 2 best-effort, 3 idle, 0 none set; -1 with errno when it cannot be read.
int thread_io_priority_class(int thread_id = 0);

}  // namespace platform
