// Runs a program as a child process over pipes: its input written, its output collected, its
// end told apart (an exit status, or the signal that killed it). Every pipe is served at once
// through poll(), so a child that writes much to standard error, or reads its input only after
// writing, can never block on a full pipe; a child that stops reading its input ends the input
// instead of killing the caller with SIGPIPE. A time limit bounds the whole run, and an output
// limit what the caller keeps: past either the child is killed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace platform::runtime {

struct TaskRequest {
  std::string path;                    // the program; run directly, no shell and no PATH search
  std::vector<std::string> arguments;  // after the program's own name
  std::string input;                   // written to its standard input, which is then closed
  // Standard error into its own pipe (TaskResult::error_output) instead of joining standard output.
  bool separate_error_output = false;
  // Killed with SIGKILL once it has run this long; its output so far is kept.
  std::optional<std::chrono::milliseconds> time_limit;
  // Killed with SIGKILL once its output (both streams together) passes this many bytes; the
  // first `output_limit` bytes are kept.
  std::optional<size_t> output_limit;
};

struct TaskResult {
  enum class Ending {
    not_started,  // status: the errno of the failed start
    exited,       // status: the exit status, 0 to 255
    signaled,     // status: the number of the signal that ended it
    timed_out,    // killed at the time limit; status: SIGKILL
    too_much_output,  // killed when its output passed the output limit; status: SIGKILL
  };
  Ending ending = Ending::not_started;
  int status = 0;
  std::string output;        // standard output (and standard error unless separate)
  std::string error_output;  // standard error when separate
};

// Runs the request to its end: until the child has closed its output and exited (looked for
// every 0.05 s, the first time 0.05 s after its output ended), or the time limit has passed.
// The child inherits the environment and no descriptor besides its three pipes.
TaskResult run_task(const TaskRequest& request);

}  // namespace platform::runtime
