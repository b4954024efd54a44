#include "platform/runtime/task_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/default_signals_spawn.h"
#include "platform/unique_descriptor.h"

extern char** environ;

namespace platform::runtime {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto exit_poll_interval = std::chrono::milliseconds(50);

struct Pipe {
  UniqueDescriptor read_end;
  UniqueDescriptor write_end;
};

bool make_pipe(Pipe& pipe) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe.read_end = UniqueDescriptor(fds[0]);
  pipe.write_end = UniqueDescriptor(fds[1]);
  return true;
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// SIGPIPE blocked on this thread while it writes to the child, so that a child that is gone makes
// the write fail with EPIPE instead of ending the whole process. A SIGPIPE raised meanwhile is
// taken off again; one that was pending before is left alone.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &saved_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_set_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_set_;
  sigset_t saved_;
  bool was_pending_ = false;
};

// The end of the run; without a time limit, a moment that never comes.
struct Deadline {
  bool limited = false;
  Clock::time_point at{};

  bool past() const { return limited && Clock::now() >= at; }
  std::chrono::milliseconds left() const {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now());
    return rest > std::chrono::milliseconds(0) ? rest : std::chrono::milliseconds(0);
  }
  // Milliseconds for poll(): -1 without a limit; rounded up so that poll never wakes just short.
  int poll_timeout() const {
    if (!limited) return -1;
    const auto rest = left().count();
    return rest > 60'000 ? 60'000 : static_cast<int>(rest) + 1;
  }
};

// Moves what is readable now into `out`, at most `room` bytes; false once the pipe has ended (or
// failed). Without a bound on what one call takes, a child that writes as fast as it is read
// would keep the call reading for ever.
bool drain(int fd, std::string& out, size_t room) {
  char buffer[65536];
  while (room > 0) {
    const ssize_t n = read(fd, buffer, std::min(sizeof buffer, room));
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
      room -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

void record_status(int status, TaskResult& result) {
  if (WIFEXITED(status)) {
    result.ending = TaskResult::Ending::exited;
    result.status = WEXITSTATUS(status);
  } else {
    result.ending = TaskResult::Ending::signaled;
    result.status = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
}

// Waits for the child (blocking); its status, or -1 when it cannot be waited for.
int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

TaskResult run_task(const TaskRequest& request) {
  TaskResult result;
  Deadline deadline;
  if (request.time_limit) deadline = {true, Clock::now() + *request.time_limit};

  Pipe input, output, error;
  if (!make_pipe(input) || !make_pipe(output) || (request.separate_error_output && !make_pipe(error))) {
    result.status = errno;
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input.read_end.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output.write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(
      &actions, request.separate_error_output ? error.write_end.get() : output.write_end.get(), STDERR_FILENO);
  // Descriptors that some library opened without close-on-exec must not reach the program either.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(request.path.c_str()));
  for (const std::string& argument : request.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const DefaultSignalsSpawnAttributes attributes;
  pid_t pid = -1;
  const int spawn_error = posix_spawn(&pid, request.path.c_str(), &actions, attributes.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0) {
    result.status = spawn_error;
    return result;
  }
  // The child's ends belong to the child alone: the pipes end when it (and whatever it starts)
  // closes them.
  input.read_end = UniqueDescriptor();
  output.write_end = UniqueDescriptor();
  error.write_end = UniqueDescriptor();

  UniqueDescriptor to_child = std::move(input.write_end);
  UniqueDescriptor from_child = std::move(output.read_end);
  UniqueDescriptor errors_from_child = std::move(error.read_end);
  for (int fd : {to_child.get(), from_child.get(), errors_from_child.get()}) {
    if (fd >= 0) set_nonblocking(fd);
  }
  size_t written = 0;
  if (request.input.empty()) to_child = UniqueDescriptor();

  // One byte past the limit tells a child that passed it from one that stopped exactly there.
  const size_t budget = request.output_limit ? std::min(*request.output_limit, SIZE_MAX - 1) + 1 : SIZE_MAX;
  const auto room = [&] { return budget - result.output.size() - result.error_output.size(); };
  bool timed_out = false;
  bool too_much_output = false;
  {
    SigpipeBlock no_sigpipe;
    while (to_child.get() >= 0 || from_child.get() >= 0 || errors_from_child.get() >= 0) {
      // A child past the limit has passed it, however late the loop notices.
      if (room() == 0) {
        too_much_output = true;
        break;
      }
      if (deadline.past()) {
        timed_out = true;
        break;
      }
      pollfd fds[3] = {{to_child.get(), POLLOUT, 0}, {from_child.get(), POLLIN, 0}, {errors_from_child.get(), POLLIN, 0}};
      const int ready = poll(fds, 3, deadline.poll_timeout());
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      if (fds[0].revents != 0) {
        const ssize_t n = write(to_child.get(), request.input.data() + written, request.input.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        // Everything written, or the child has stopped reading (EPIPE): either way its input ends.
        const bool retry = n < 0 && (errno == EAGAIN || errno == EINTR);
        if (written == request.input.size() || (n < 0 && !retry)) to_child = UniqueDescriptor();
      }
      if (fds[1].revents != 0 && !drain(from_child.get(), result.output, room())) from_child = UniqueDescriptor();
      if (fds[2].revents != 0 && !drain(errors_from_child.get(), result.error_output, room())) {
        errors_from_child = UniqueDescriptor();
      }
    }
  }

  // A child that passed the limit with its last write has ended its output as well.
  if (!timed_out && room() == 0) too_much_output = true;

  // The output has ended; look for the child's end every 0.05 s, as long as the limit allows.
  while (!timed_out && !too_much_output) {
    std::this_thread::sleep_for(deadline.limited ? std::min<std::chrono::milliseconds>(exit_poll_interval, deadline.left())
                                                 : exit_poll_interval);
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    while (done < 0 && errno == EINTR) done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      record_status(status, result);
      return result;
    }
    if (done < 0) {
      // Reaped elsewhere (a SIGCHLD handler that waits for every child): how it ended is unknown,
      // which must not read as a success.
      result.ending = TaskResult::Ending::signaled;
      result.status = 0;
      return result;
    }
    timed_out = deadline.past();
  }

  kill(pid, SIGKILL);
  const int status = reap(pid);
  if (status >= 0) record_status(status, result);
  if (too_much_output) {
    // The kept output ends at the limit, whichever stream passed it.
    const size_t limit = budget - 1;
    if (result.output.size() > limit) result.output.resize(limit);
    result.error_output.resize(std::min(result.error_output.size(), limit - result.output.size()));
    result.ending = TaskResult::Ending::too_much_output;
    result.status = SIGKILL;
  } else if (status < 0 || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
    result.ending = TaskResult::Ending::timed_out;
    result.status = SIGKILL;
  }
  return result;
}

}  // namespace platform::runtime
