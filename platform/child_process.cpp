#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/default_signals_spawn.h"
#include "platform/poll_timeout.h"
#include "platform/unique_descriptor.h"

extern char** environ;

namespace platform {
namespace {

std::string variable_name(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The process's environment with the given entries in place of those of the same name.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> merged;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || variable_name(x) == variable_name(entry);
    if (!replaced) merged.push_back(std::move(entry));
  }
  merged.insert(merged.end(), extra.begin(), extra.end());
  return merged;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string read_from_start(int fd, size_t max_output) {
  std::string output;
  char buffer[4096];
  off_t at = 0;
  while (output.size() < max_output) {
    ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, std::min(static_cast<size_t>(n), max_output - output.size()));
    at += n;
  }
  return output;
}

// Waits until the child `pid` has exited, at most until `deadline`; false when it is still
// running then. The child is not reaped.
bool wait_for_exit(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  UniqueDescriptor process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (process.get() >= 0) {
      pollfd p{process.get(), POLLIN, 0};
      int n = poll(&p, 1, poll_timeout(left));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    } else {
      // Without process descriptors: look every few milliseconds.
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
  }
}

}  // namespace

program_result run_program(const std::string& path, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment, size_t max_output) {
  return run_program(path, arguments, program_options{environment, max_output, std::nullopt});
}

program_result run_program(const std::string& path, const std::vector<std::string>& arguments,
                           const program_options& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit.value_or(std::chrono::milliseconds(0));
  program_result result;
  UniqueDescriptor output(memfd_create("program-output", MFD_CLOEXEC));
  UniqueDescriptor input(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (output.get() < 0 || input.get() < 0) {
    result.error = errno;
    return result;
  }
  std::vector<std::string> args = arguments;
  std::vector<std::string> env = merged_environment(options.environment);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, output.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, output.get(), 2);
  const DefaultSignalsSpawnAttributes attributes;
  pid_t pid = -1;
  int err = posix_spawn(&pid, path.c_str(), &actions, attributes.get(), argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    result.error = err;
    return result;
  }
  bool killed = false;
  if (options.time_limit && !wait_for_exit(pid, deadline)) {
    // Still unreaped, so the number cannot have passed to another process.
    killed = kill(pid, SIGKILL) == 0;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.error = errno;
      return result;
    }
  }
  result.output = read_from_start(output.get(), options.max_output);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  // One that ended by itself in the last moment keeps its own status.
  result.timed_out = killed && !WIFEXITED(status);
  return result;
}

}  // namespace platform
