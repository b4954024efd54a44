/*
 * Runs one program from start to collected result. Input and output descriptors are prepared
 * first, the child is spawned with them as its standard streams, and the wait, any kill and the
 * reaping are left to wait_and_reap. The output is read only after that, and the way the child
 * ended is then translated into the result's fields. Each failure on the way returns early with an
 * errno value and the status still -1.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/cancellation.h"
#include "platform/child_reaper.h"
#include "platform/default_signals_spawn.h"
#include "platform/environment_entries.h"
#include "platform/unique_descriptor.h"

namespace platform {
namespace {

// Reads by explicit offset because the child's descriptors share this one's file position, which
// its writes have moved to the end of the output. An end of file or a read error returns what was
// gathered so far.
std::string read_from_start(int fd, size_t max_output) {
  std::string output;
  char buffer[4096];
  off_t at = 0;
  while (output.size() < max_output) {
    ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && cancellation::retry_after_interrupt(errno)) continue;
    if (n <= 0) break;
    // The last block is cut to the room left: with a limit of 5000, a full first block of 4096
    // leaves 904 bytes to take.
    output.append(buffer, std::min(static_cast<size_t>(n), max_output - output.size()));
    at += n;
  }
  return output;
}

}  // namespace

program_result run_program(const std::string& path, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment, size_t max_output) {
  return run_program(path, arguments, program_options{environment, max_output, std::nullopt});
}

program_result run_program(const std::string& path, const std::vector<std::string>& arguments,
                           const program_options& options) {
  // Taken before the setup, so the time spent preparing and spawning counts against the limit.
  const auto deadline = options.time_limit ? std::chrono::steady_clock::now() + *options.time_limit
                                            : std::chrono::steady_clock::time_point::max();
  program_result result;
  // A canceled run starts nothing more (but its cleanup, in a cleanup section, does).
  if (cancellation::pending()) {
    result.canceled = true;
    result.error = ECANCELED;
    return result;
  }
  UniqueDescriptor output(memfd_create("program-output", MFD_CLOEXEC));
  UniqueDescriptor input(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (output.get() < 0 || input.get() < 0) {
    result.error = errno;
    return result;
  }
  // posix_spawn takes pointers to mutable characters, hence the copies; they must stay alive and
  // unchanged until it has returned.
  std::vector<std::string> args = arguments;
  std::vector<std::string> env = merged_environment(options.environment);
  std::vector<char*> argv = string_pointers(args);
  std::vector<char*> envp = string_pointers(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input.get(), 0);
  // Both streams refer to one open file and so share its position: their writes follow each other
  // instead of overwriting. The duplicates lack close-on-exec and survive into the program, unlike
  // the originals.
  posix_spawn_file_actions_adddup2(&actions, output.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, output.get(), 2);
  const DefaultSignalsSpawnAttributes attributes;
  pid_t pid = -1;
  int err = posix_spawn(&pid, path.c_str(), &actions, attributes.get(), argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number rather than setting errno.
  if (err != 0) {
    result.error = err;
    return result;
  }
  // Killed at once when it must go: what it started is the caller's to end.
  const child_end end = wait_and_reap(pid, path, deadline, child_ending{});
  if (end.error != 0) {
    result.error = end.error;
    return result;
  }
  result.output = read_from_start(output.get(), options.max_output);
  // One that ended by itself in the last moment keeps its own status.
  const bool ended_itself = end.reaped && WIFEXITED(end.status);
  // The reaped test is needed because a child left behind has status 0, which WIFEXITED would take
  // for a normal exit with code 0.
  if (ended_itself) result.status = WEXITSTATUS(end.status);
  result.timed_out = end.waited == child_wait::timed_out && !ended_itself;
  result.canceled = end.waited == child_wait::canceled && !ended_itself;
  return result;
}

}  // namespace platform
