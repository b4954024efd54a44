// Looks at a file system that a server which stopped answering cannot hold. A look is made by a
// child process, and the caller waits for its answer within a bound, or until a cancel of the
// run: a thread of the caller's own could be held in the kernel for ever (a request that the
// server took and never answers cannot be interrupted, not even by SIGKILL), and would keep the
// whole process from ending. A child that is held so is killed and left behind; it ends by itself
// when the server's connection ends.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/unique_descriptor.h"

namespace platform::sys {

// A look at a mount point takes moments, also through a busy file-system server; one that has not
// answered in this time has a server that hangs.
inline constexpr std::chrono::milliseconds path_look_limit = std::chrono::seconds(5);

struct path_look {
  int stat_error = 0;       // stat's errno, 0 when `status` holds the path's status
  struct stat status {};
  std::string canonical;    // realpath's answer; empty when it failed
};

// Looks at `path` within `limit`. 0 with the answer in `look`, ETIMEDOUT when the look did not
// answer in time, ECANCELED when the run was canceled first (platform/cancellation.h), or the
// errno of a failed start of the look.
int look_at_path(const std::string& path, path_look& look, std::chrono::milliseconds limit = path_look_limit);

// What a look in a child process answered: its bytes, and the descriptor it passed on, if any.
struct child_answer {
  std::string bytes;
  UniqueDescriptor passed;
};

// Runs `look` in a child process and waits for its whole answer within `limit`. The child is a
// copy of this process with one thread: `look` must take no lock that another thread may hold
// (it writes no line), and it answers through the descriptor it is given (send_answer); true
// when it answered whole. The child keeps nothing else of this process open. 0 with the answer,
// ETIMEDOUT, ECANCELED, EIO when the child ended without a whole answer, or the errno of a failed
// start of the look.
int look_in_child(const std::function<bool(int answer)>& look, child_answer& answer, std::chrono::milliseconds limit);

// In the child: sends `bytes` through `answer`, with the descriptor `fd` unless it is -1. False
// when that failed.
bool send_answer(int answer, const std::string& bytes, int fd = -1);

}  // namespace platform::sys
