// A process named so that its number cannot be taken for a later process's: its id and the moment
// it started (clock ticks since the boot, as /proc shows it). Within one boot no two processes
// share both. For a process that another program started and will meet later (a server's keeper,
// looked for by the program that unmounts).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/unique_descriptor.h"

namespace platform {

struct process_identity {
  pid_t pid = -1;
  uint64_t start_ticks = 0;

  // "PID START", the form `parse` reads.
  std::string text() const;
  static std::optional<process_identity> parse(const std::string& text);
};

// The identity of the live process `pid`; nothing when it has gone or cannot be read.
std::optional<process_identity> identify_process(pid_t pid);

// A process descriptor of the process that `identity` names (pidfd_open); holds nothing when
// that process has ended, even where another process has its number now.
UniqueDescriptor open_process(const process_identity& identity);

// Waits until the process of the process descriptor `process` has ended, at most `timeout`
// (a cancel does not end the wait); true when it has.
bool wait_for_process_end(int process, std::chrono::milliseconds timeout);

}  // namespace platform
