// The processes that a helper program starts, wherever they go. A server that daemonises leaves
// its parent, a virtual machine may be put into a process group of its own, and a watchdog may
// be forked beside it: neither the process tree nor a process group still holds them all once
// something has gone wrong. Each of them does keep the environment it inherited, so the program
// is started with a mark of its own in its environment, and the family is every live process
// that carries that mark.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace platform {

class process_family {
 public:
  // A family with a fresh, unguessable mark.
  process_family();
  // A family with the given mark (tests).
  explicit process_family(std::string mark);
  // A family with a fresh mark under `variable` instead of the usual one, for a program that
  // starts families of its own: their members keep this mark beside theirs.
  static process_family under_variable(const std::string& variable);

  // "QUILLMORE_PROCESS_FAMILY=<mark>" (or the family's own variable): the environment entry to
  // start the program with.
  std::string environment_entry() const;

  // The live processes that carry the mark (a process that has ended and waits to be reaped
  // carries none), in no particular order.
  std::vector<pid_t> members() const;

  // Ends every member: asks them to terminate, for up to `grace`, then kills what is left, again
  // and again while members remain (a member may start another while it is being ended), up to
  // `limit` in all. A process found without an environment may be a member in the middle of an
  // exec: it is looked at again until it shows one, or has shown none for `grace` (at most
  // `limit`) since the look that first found it so. True when none is left.
  bool end(std::chrono::milliseconds grace = std::chrono::seconds(2),
           std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct scan {
    std::vector<pid_t> members;
    std::vector<pid_t> undecided;  // processes that could not be told yet (one may be in an exec)
  };
  scan look() const;

  struct entry_text {
    std::string text;
  };
  explicit process_family(entry_text entry);

  std::string entry_;
};

}  // namespace platform
