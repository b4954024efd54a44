#include "foundation/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "foundation/log.h"
#include "platform/cancellation.h"
#include "platform/child_wait.h"
#include "platform/default_signals_spawn.h"
#include "platform/process_family.h"
#include "platform/unique_descriptor.h"

extern char** environ;

namespace {

const char* const tag = "kvlaunch";
// The environment variable that marks the processes of one launch (platform/process_family.h).
const char* const kFamilyVariable = "QUILLMORE_LAUNCH_FAMILY";
// How long a program of a canceled run may take to end what it started before it is killed.
constexpr auto kProgramEndGrace = std::chrono::seconds(10);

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

// Hands the output to the callback until it ends, a read fails, the callback says stop or the
// run is canceled; true in the last case.
bool pass_output(int master, pid_t pid, const KV::Process::OutputCallback& callback) {
  char buffer[1024] = {};
  bool canceled = false;
  for (;;) {
    pollfd ready{master, POLLIN, 0};
    if (platform::cancellation::poll(&ready, 1, -1) < 0) {
      if (platform::cancellation::retry_after_interrupt(errno)) continue;
      canceled = errno == ECANCELED;
      if (!canceled) KV::log::write(6, "kv_read error: %s", std::strerror(errno));
      break;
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
      break;
    }
  }
  if (!callback(nullptr, 0)) stop_child(pid);
  return canceled;
}

// A canceled run ends the program, which is given the time to end what it started itself, and
// then whatever of its family is left (a program killed in the middle leaves its servers).
void end_canceled_program(pid_t pid, const platform::process_family& family) {
  stop_child(pid);
  const auto until = std::chrono::steady_clock::now() + kProgramEndGrace;
  if (platform::wait_for_child(pid, until, false) != platform::child_wait::exited) kill(pid, SIGKILL);
  family.end();
}

}  // namespace

int kvlaunch(const char* path, char* const argv[], const KV::Process::OutputCallback& callback) {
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

  // Everything the program starts carries the family's mark, so that a cancel can end it all.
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

  bool canceled = pass_output(master, pid, callback);
  // The output ends when the program closes its terminal, which may be before it exits.
  if (!canceled) {
    const auto no_limit = std::chrono::steady_clock::time_point::max();
    canceled = platform::wait_for_child(pid, no_limit, true) == platform::child_wait::canceled;
  }
  if (canceled) end_canceled_program(pid, family);
  int status = 0;
  pid_t waited;
  // The child has exited or was killed: this returns at once, interrupted or not.
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  close(master);
  return waited == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace KV::Process {

int run(const std::string& path, const std::vector<std::string>& arguments, std::string& output) {
  output.clear();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  return kvlaunch(path.c_str(), argv.data(), [&output](const char* data, size_t length) {
    if (data != nullptr) output.append(data, length);
    return true;
  });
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
