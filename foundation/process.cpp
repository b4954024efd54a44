#include "foundation/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "foundation/log.h"
#include "platform/cancellation.h"
#include "platform/child_reaper.h"
#include "platform/default_signals_spawn.h"
#include "platform/process_family.h"
#include "platform/unique_descriptor.h"

extern char** environ;

namespace {

const char* const tag = "kvlaunch";
// The environment variable that marks the processes of one launch (platform/process_family.h).
const char* const kFamilyVariable = "QUILLMORE_LAUNCH_FAMILY";
// How long a program that must end (its time limit, a canceled run) may take to end what it
// started before it is killed.
constexpr auto kProgramEndGrace = std::chrono::seconds(10);
// What is left of its family then is asked to end for a moment, then killed, within a limit.
constexpr auto kFamilyEndGrace = std::chrono::seconds(2);
constexpr auto kFamilyEndLimit = std::chrono::seconds(10);

// After a cancel the family's end, too, is over by the launchers' bound after the signal.
std::chrono::milliseconds family_end_limit() {
  const std::optional<std::chrono::steady_clock::time_point> canceled_at = platform::cancellation::moment();
  if (!canceled_at) return kFamilyEndLimit;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*canceled_at + platform::canceled_wait_bound -
                                                                 std::chrono::steady_clock::now());
  return std::clamp<std::chrono::milliseconds>(left, std::chrono::milliseconds(0), kFamilyEndLimit);
}

// A pseudo-terminal pair whose descriptors are close-on-exec from the moment they exist, so
// that no program started meanwhile by another thread inherits them. 0, or an errno value.
int open_pseudo_terminal(int* master, int* slave) {
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return errno;
  char name[128];
  if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
    int err = errno;
    close(m);
    return err;
  }
  int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0) {
    int err = errno;
    close(m);
    return err;
  }
  *master = m;
  *slave = s;
  return 0;
}

// Line editing would hold input back until a newline and echo would put it into the output.
void make_raw_input(int slave) {
  termios attributes;
  if (tcgetattr(slave, &attributes) != 0) {
    std::fprintf(stderr, "%s: failed to get child terminal attrs: %s\n", tag, std::strerror(errno));
    return;
  }
  attributes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
  tcsetattr(slave, TCSAFLUSH, &attributes);
}

void add_terminal_actions(posix_spawn_file_actions_t* actions, int slave) {
  int status = 0;
  for (int fd = 0; fd <= 2 && status == 0; ++fd) status = posix_spawn_file_actions_adddup2(actions, slave, fd);
  if (status == 0 && slave > 2) status = posix_spawn_file_actions_addclose(actions, slave);
  if (status != 0) std::fprintf(stderr, "%s: posix_spawn_file_actions failed: %s\n", tag, std::strerror(status));
}

// The child starts with every signal at its default action and none blocked, whatever the
// tool ignores or blocks itself. (The architecture preference of a universal binary has no
// meaning here: there is one architecture.) 0, or an errno value.
int prepare_attributes(posix_spawnattr_t* attributes) {
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  int status = posix_spawnattr_setsigdefault(attributes, &all);
  if (status == 0) status = posix_spawnattr_setsigmask(attributes, &none);
  if (status == 0) status = posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (status != 0) std::fprintf(stderr, "%s: posix_spawnattr failed: %s\n", tag, std::strerror(status));
  return status;
}

void stop_child(pid_t pid) {
  if (kill(pid, SIGTERM) != 0) KV::log::write(6, "Can't kill process: %s", std::strerror(errno));
}

// How the output came to its end.
enum class output_end {
  ended,      // the program closed its terminal, or a read failed
  stopped,    // the callback asked to stop; the program has been sent SIGTERM
  timed_out,  // the program's time limit came first
  canceled,   // the run was canceled first
};

// Hands the output to the callback until it ends, a read fails, the callback says stop, the time
// limit comes or the run is canceled; in the last two cases the output has not ended yet
// (pass_last_words).
output_end pass_output(int master, pid_t pid, const KV::Process::OutputCallback& callback,
                       std::chrono::steady_clock::time_point deadline) {
  char buffer[1024] = {};
  output_end end = output_end::ended;
  for (;;) {
    const platform::child_wait ready = platform::wait_until_readable(master, {deadline});
    if (ready != platform::child_wait::exited) {
      return ready == platform::child_wait::canceled ? output_end::canceled : output_end::timed_out;
    }
    ssize_t n = read(master, buffer, sizeof buffer - 1);
    if (n == 0) break;
    if (n < 0) {
      if (platform::cancellation::retry_after_interrupt(errno)) continue;
      // EIO is the normal end: the child has closed its side of the terminal.
      KV::log::write(6, "kv_read error: %s", std::strerror(errno));
      break;
    }
    if (!callback(buffer, static_cast<size_t>(n))) {
      stop_child(pid);
      end = output_end::stopped;
      break;
    }
  }
  if (!callback(nullptr, 0)) {
    stop_child(pid);
    if (end == output_end::ended) end = output_end::stopped;
  }
  return end;
}

// Hands on what a program that was ended printed as it ended (why it stopped), as far as the
// terminal holds it now, and then the output's end. Never waits: a program left behind may keep
// its terminal open.
void pass_last_words(int master, const KV::Process::OutputCallback& callback) {
  char buffer[1024];
  pollfd p{master, POLLIN, 0};
  while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0 || !callback(buffer, static_cast<size_t>(n))) break;
  }
  callback(nullptr, 0);
}

// Waits for the program and reaps it, each within its bound. One that is ended (its time limit,
// or a cancel) is given the time to end what it started itself, and then whatever of its family
// is left goes too (a program killed in the middle leaves its servers).
int finish_program(const char* path, pid_t pid, output_end output, std::chrono::steady_clock::time_point deadline,
                   const platform::process_family& family) {
  const platform::child_ending ending{kProgramEndGrace};
  platform::child_end end;
  switch (output) {
    case output_end::ended:
      // The output ends when the program closes its terminal, which may be before it exits.
      end = platform::wait_and_reap(pid, path, deadline, ending);
      break;
    case output_end::stopped:
      end = platform::wait_and_reap(pid, path, std::min(deadline, std::chrono::steady_clock::now() + kProgramEndGrace),
                                    platform::child_ending{});
      break;
    case output_end::timed_out:
      end = platform::end_and_reap(pid, path, platform::child_wait::timed_out, ending);
      break;
    case output_end::canceled:
      end = platform::end_and_reap(pid, path, platform::child_wait::canceled, ending);
      break;
  }
  if (end.waited != platform::child_wait::exited) family.end(kFamilyEndGrace, family_end_limit());
  return end.reaped && WIFEXITED(end.status) ? WEXITSTATUS(end.status) : -1;
}

}  // namespace

int kvlaunch(const char* path, char* const argv[], const KV::Process::OutputCallback& callback,
             std::optional<std::chrono::milliseconds> time_limit) {
  const auto deadline = time_limit ? std::chrono::steady_clock::now() + *time_limit
                                   : std::chrono::steady_clock::time_point::max();
  // A canceled run starts nothing more; its cleanup runs in a cleanup section, where this is false.
  if (platform::cancellation::pending()) {
    KV::log::write(6, "kvlaunch failed: %d", ECANCELED);
    return -1;
  }
  int master = -1, slave = -1;
  int err = open_pseudo_terminal(&master, &slave);
  if (err != 0) {
    std::fprintf(stderr, "%s: openpty failed: %s\n", tag, std::strerror(err));
    KV::log::write(6, "kvlaunch failed: %d", err);
    return -1;
  }
  make_raw_input(slave);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  add_terminal_actions(&actions, slave);
  posix_spawnattr_t attributes;
  err = posix_spawnattr_init(&attributes);
  const bool have_attributes = err == 0;
  if (have_attributes)
    err = prepare_attributes(&attributes);
  else
    std::fprintf(stderr, "%s: posix_spawnattr failed: %s\n", tag, std::strerror(err));

  // Everything the program starts carries the family's mark, so that a cancel or the time limit
  // can end it all.
  const platform::process_family family = platform::process_family::under_variable(kFamilyVariable);
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) environment.emplace_back(*entry);
  environment.push_back(family.environment_entry());
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (err == 0) err = posix_spawn(&pid, path, &actions, &attributes, argv, envp.data());
  close(slave);
  posix_spawn_file_actions_destroy(&actions);
  if (have_attributes) posix_spawnattr_destroy(&attributes);
  if (err != 0) {
    close(master);
    std::fprintf(stderr, "%s: posix_spawn failed for %s (%d)\n", tag, path, err);
    KV::log::write(6, "kvlaunch failed: %d", err);
    return -1;
  }

  const output_end output = pass_output(master, pid, callback, deadline);
  const int status = finish_program(path, pid, output, deadline, family);
  if (output == output_end::canceled || output == output_end::timed_out) pass_last_words(master, callback);
  close(master);
  return status;
}

namespace KV::Process {

int run(const std::string& path, const std::vector<std::string>& arguments, std::string& output) {
  return run(path, arguments, output, std::nullopt);
}

int run(const std::string& path, const std::vector<std::string>& arguments, std::string& output,
        std::optional<std::chrono::milliseconds> time_limit) {
  output.clear();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  return kvlaunch(
      path.c_str(), argv.data(),
      [&output](const char* data, size_t length) {
        if (data != nullptr) output.append(data, length);
        return true;
      },
      time_limit);
}

// popen's shell, but started as every program of the tool is: with the signals at their
// defaults and none blocked (popen would pass on the tool's blocked and ignored ones).
std::string read_output(const std::string& command) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::string();
  platform::UniqueDescriptor reading(ends[0]);
  platform::UniqueDescriptor writing(ends[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, writing.get(), STDOUT_FILENO);
  std::string shell = "sh", option = "-c", text = command;
  char* argv[] = {shell.data(), option.data(), text.data(), nullptr};
  const platform::DefaultSignalsSpawnAttributes attributes;
  pid_t pid = -1;
  const int err = posix_spawn(&pid, "/bin/sh", &actions, attributes.get(), argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  writing = platform::UniqueDescriptor();
  if (err != 0) return std::string();
  std::string output;
  char piece[512];
  for (;;) {
    const ssize_t n = read(reading.get(), piece, sizeof piece);
    if (n < 0 && platform::cancellation::retry_after_interrupt(errno)) continue;
    if (n <= 0) break;
    output.append(piece, static_cast<size_t>(n));
  }
  reading = platform::UniqueDescriptor();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return output;
}

}  // namespace KV::Process
