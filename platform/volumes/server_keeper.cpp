#include "platform/volumes/server_keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/bounded_file.h"
#include "platform/default_signals_spawn.h"
#include "platform/environment_entries.h"

namespace platform::volumes {
namespace {

// Above the descriptors that a spawn's file actions write to (0 to 3), so that no action ever
// copies a descriptor onto itself.
constexpr int first_moved_descriptor = 10;
// The last line is kept to this length; a status file holds that and a few numbers.
constexpr size_t max_line = 1000;
constexpr size_t max_status_file = 4096;

UniqueDescriptor moved_up(UniqueDescriptor fd) {
  if (fd.get() < 0) return fd;
  return UniqueDescriptor(fcntl(fd.get(), F_DUPFD_CLOEXEC, first_moved_descriptor));
}

// The last non-empty line of what a descriptor gives, bounded.
class last_line_reader {
 public:
  // Reads what is there now; false once the writers have gone (or the read failed).
  bool read_from(int fd) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EAGAIN;
      if (n == 0) return false;
      for (ssize_t i = 0; i < n; ++i) take(buffer[i]);
    }
  }
  // The last whole line, or an unfinished one after it.
  std::string last() const { return current_.empty() ? last_ : current_; }

 private:
  void take(char c) {
    if (c == '\n') {
      if (!current_.empty()) last_ = current_;
      current_.clear();
    } else if (c != '\r' && current_.size() < max_line) {
      current_.push_back(c);
    }
  }

  std::string current_, last_;
};

// What the keeper needs, made ready before it is forked: the child of a process with threads
// may find a lock held by a thread that is not there any more, so it prepares nothing itself
// that takes one.
struct keeper_plan {
  std::string program;
  std::vector<std::string> arguments, environment;
  std::vector<char*> argv, envp;
  posix_spawn_file_actions_t actions;
  DefaultSignalsSpawnAttributes attributes;
  std::string status_file, status_draft;
  UniqueDescriptor device, null, error_read, error_write, ready_write;
};

// Closes every descriptor above standard error but those in `kept`.
void close_all_but(std::array<int, 4> kept) {
  std::sort(kept.begin(), kept.end());
  unsigned from = 3;
  for (int fd : kept) {
    if (fd < 0 || static_cast<unsigned>(fd) < from) continue;
    if (static_cast<unsigned>(fd) > from) close_range(from, static_cast<unsigned>(fd) - 1, 0);
    from = static_cast<unsigned>(fd) + 1;
  }
  close_range(from, ~0U, 0);
}

// Waits for the server's end, reading what it says meanwhile.
void watch(pid_t server, int said, server_end& end) {
  UniqueDescriptor process(static_cast<int>(syscall(SYS_pidfd_open, server, 0)));
  fcntl(said, F_SETFL, O_NONBLOCK);
  last_line_reader lines;
  // The server's machine may keep its standard error after the server: its end is the end.
  pollfd fds[2] = {{said, POLLIN, 0}, {process.get(), POLLIN, 0}};
  for (;;) {
    if (fds[0].fd < 0 && fds[1].fd < 0) break;
    const int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (fds[0].revents != 0 && !lines.read_from(said)) fds[0].fd = -1;
    if (fds[1].revents != 0) break;
  }
  lines.read_from(said);
  int status = 0;
  while (waitpid(server, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) end.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  end.last_line = lines.last();
}

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The status goes to a draft beside its file, which is then renamed over it: a reader sees all
// of it or none.
void write_status(const keeper_plan& plan, const server_end& end) {
  const int fd = open(plan.status_draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const bool written = write_all(fd, end.text()) && fsync(fd) == 0;
  if (close(fd) == 0 && written && rename(plan.status_draft.c_str(), plan.status_file.c_str()) == 0) return;
  unlink(plan.status_draft.c_str());
}

[[noreturn]] void keep(keeper_plan& plan) {
  // Away from the caller's terminal and its hang-up; only the server's end ends the keeper.
  setsid();
  prctl(PR_SET_NAME, "server-keeper");
  for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) ::signal(signal_number, SIG_IGN);
  ::signal(SIGCHLD, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int fd = 0; fd <= 2; ++fd) dup2(plan.null.get(), fd);
  close_all_but({plan.device.get(), plan.error_read.get(), plan.error_write.get(), plan.ready_write.get()});

  server_end end;
  pid_t server = -1;
  const int started =
      posix_spawn(&server, plan.program.c_str(), &plan.actions, plan.attributes.get(), plan.argv.data(), plan.envp.data());
  close(plan.error_write.release());
  close(plan.ready_write.release());
  if (started != 0) {
    end.start_error = started;
  } else {
    watch(server, plan.error_read.get(), end);
    if (fsync(plan.device.get()) != 0) end.sync_error = errno;
  }
  write_status(plan, end);
  _exit(0);
}

std::string program_name(const std::string& program) { return program.substr(program.rfind('/') + 1); }

}  // namespace

std::string server_end::problem(const std::string& program, const std::string& device) const {
  const std::string name = program_name(program);
  std::string said;
  if (start_error != 0) {
    said = "cannot start " + program + ": " + std::strerror(start_error);
  } else if (signal != 0) {
    said = name + " was killed by signal " + std::to_string(signal) + (last_line.empty() ? "" : ": " + last_line);
  } else if (status != 0) {
    said = last_line.empty() ? name + " ended with status " + std::to_string(status) : last_line;
  }
  if (sync_error != 0) {
    said += (said.empty() ? "" : "; ") + std::string("what was written to ") + device +
            " did not all reach it: " + std::strerror(sync_error);
  }
  return said;
}

std::string server_end::text() const {
  return "status " + std::to_string(status) + "\nsignal " + std::to_string(signal) + "\nstart-error " +
         std::to_string(start_error) + "\nsync-error " + std::to_string(sync_error) + "\nsaid " + last_line + "\n";
}

std::optional<server_end> server_end::parse(const std::string& text) {
  server_end end;
  int fields = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) return std::nullopt;
    const std::string key = line.substr(0, blank), value = line.substr(blank + 1);
    if (key == "said") {
      end.last_line = value;
      ++fields;
      continue;
    }
    char* stop = nullptr;
    const long number = std::strtol(value.c_str(), &stop, 10);
    if (value.empty() || *stop != '\0' || number < -1 || number > 4095) return std::nullopt;
    int* field = key == "status" ? &end.status : key == "signal" ? &end.signal : key == "start-error" ? &end.start_error
                                 : key == "sync-error"            ? &end.sync_error
                                                                  : nullptr;
    if (field == nullptr) return std::nullopt;
    *field = static_cast<int>(number);
    ++fields;
  }
  if (fields != 5) return std::nullopt;
  return end;
}

std::optional<server_end> read_server_end(const std::string& status_file) {
  std::string text;
  if (!read_bounded_file(status_file, max_status_file, text)) return std::nullopt;
  return server_end::parse(text);
}

std::optional<server_keeper> server_keeper::start(const server_keeper_request& r, volume_error& error) {
  keeper_plan plan;
  // Opened before the server starts: a write-back error met from now on is reported to it.
  plan.device = UniqueDescriptor(open(r.device.c_str(), O_RDONLY | O_CLOEXEC));
  if (plan.device.get() < 0) {
    fail(error, errno, "cannot open " + r.device + ": " + std::strerror(errno));
    return std::nullopt;
  }
  plan.null = UniqueDescriptor(open("/dev/null", O_RDWR | O_CLOEXEC));
  int said[2], ready[2];
  if (plan.null.get() < 0 || pipe2(said, O_CLOEXEC) != 0) {
    fail(error, errno, std::string("cannot prepare the keeper of a server: ") + std::strerror(errno));
    return std::nullopt;
  }
  plan.error_read = UniqueDescriptor(said[0]);
  plan.error_write = moved_up(UniqueDescriptor(said[1]));
  if (pipe2(ready, O_CLOEXEC) != 0) {
    fail(error, errno, std::string("cannot prepare the keeper of a server: ") + std::strerror(errno));
    return std::nullopt;
  }
  server_keeper keeper;
  keeper.ready_ = UniqueDescriptor(ready[0]);
  plan.ready_write = moved_up(UniqueDescriptor(ready[1]));
  if (plan.error_write.get() < 0 || plan.ready_write.get() < 0) {
    fail(error, errno, std::string("cannot prepare the keeper of a server: ") + std::strerror(errno));
    return std::nullopt;
  }

  plan.program = r.program;
  plan.arguments = r.arguments;
  plan.environment = merged_environment(r.environment);
  plan.argv = string_pointers(plan.arguments);
  plan.envp = string_pointers(plan.environment);
  plan.status_file = r.status_file;
  plan.status_draft = r.status_file + ".draft";
  unlink(plan.status_file.c_str());
  posix_spawn_file_actions_init(&plan.actions);
  posix_spawn_file_actions_adddup2(&plan.actions, plan.error_write.get(), STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&plan.actions, plan.ready_write.get(), server_ready_descriptor);

  const pid_t pid = fork();
  if (pid == 0) keep(plan);
  const int fork_error = errno;
  posix_spawn_file_actions_destroy(&plan.actions);
  if (pid < 0) {
    fail(error, fork_error, std::string("cannot start the keeper of a server: ") + std::strerror(fork_error));
    return std::nullopt;
  }
  keeper.process_ = UniqueDescriptor(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  // A child that has not been reaped keeps its number and its entry in /proc.
  const std::optional<process_identity> identity = identify_process(pid);
  if (keeper.process_.get() < 0 || !identity) {
    const int err = keeper.process_.get() < 0 ? errno : ESRCH;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    fail(error, err, std::string("cannot follow the keeper of a server: ") + std::strerror(err));
    return std::nullopt;
  }
  keeper.identity_ = *identity;
  return keeper;
}

bool server_keeper::finish(std::chrono::milliseconds timeout) {
  if (process_.get() < 0) return true;
  const bool ended = wait_for_process_end(process_.get(), timeout);
  if (!ended) syscall(SYS_pidfd_send_signal, process_.get(), SIGKILL, nullptr, 0);
  siginfo_t info{};
  while (waitid(P_PIDFD, static_cast<id_t>(process_.get()), &info, WEXITED) < 0 && errno == EINTR) {
  }
  process_ = UniqueDescriptor();
  return ended;
}

kept_server::kept_server(const std::string& keeper_file) {
  std::string text;
  if (!read_bounded_file(keeper_file, 64, text)) return;
  if (const std::optional<process_identity> identity = process_identity::parse(text)) process_ = open_process(*identity);
}

child_wait kept_server::wait_for_end(std::chrono::milliseconds timeout) const {
  if (process_.get() < 0) return child_wait::exited;
  const child_wait waited = wait_until_readable(process_.get(), {std::chrono::steady_clock::now() + timeout});
  // The keeper of a mount that this process made is its child: reaped here, when it is.
  siginfo_t info{};
  if (waited == child_wait::exited) waitid(P_PIDFD, static_cast<id_t>(process_.get()), &info, WEXITED | WNOHANG);
  return waited;
}

}  // namespace platform::volumes
