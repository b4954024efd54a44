#include "platform/sys/bounded_look.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/cancellation.h"
#include "platform/poll_timeout.h"
#include "platform/unique_descriptor.h"

namespace platform::sys {
namespace {

using Clock = std::chrono::steady_clock;

// What the child writes: the fixed part, then the canonical path's bytes.
struct answer_head {
  int stat_error;
  struct stat status;
  size_t canonical_length;
};

bool write_all(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The child keeps nothing of its parent's open but its answer: held by the server, it may outlive
// the parent, and a descriptor it held (a terminal, a pipe, a device) would keep its other side
// waiting for as long.
void keep_only_answer(int& answer) {
  if (dup2(answer, 3) < 0) _exit(1);
  answer = 3;
  close_range(4, ~0U, 0);
  const int nothing = open("/dev/null", O_RDWR);
  if (nothing < 0) _exit(1);
  for (int fd = 0; fd <= 2; ++fd) dup2(nothing, fd);
  if (nothing > 3) close(nothing);
}

[[noreturn]] void look_in_child(const std::string& path, int answer) {
  keep_only_answer(answer);
  answer_head head{};
  head.stat_error = stat(path.c_str(), &head.status) == 0 ? 0 : errno;
  char canonical[PATH_MAX];
  head.canonical_length = realpath(path.c_str(), canonical) != nullptr ? std::strlen(canonical) : 0;
  const bool written = write_all(answer, &head, sizeof head) && write_all(answer, canonical, head.canonical_length);
  _exit(written ? 0 : 1);
}

// Reads the child's whole answer (until it closes its end) by `deadline`. 0, or the reason.
int read_answer(int fd, std::string& bytes, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = cancellation::poll(&p, 1, poll_timeout(deadline - Clock::now()));
    if (ready < 0 && errno == ECANCELED) return ECANCELED;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    char piece[4096];
    const ssize_t n = read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    bytes.append(piece, static_cast<size_t>(n));
  }
}

}  // namespace

int look_at_path(const std::string& path, path_look& look, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return errno;
  UniqueDescriptor reading(ends[0]);
  UniqueDescriptor writing(ends[1]);
  const pid_t child = fork();
  if (child < 0) return errno;
  if (child == 0) look_in_child(path, writing.get());
  writing = UniqueDescriptor();

  std::string bytes;
  const int err = read_answer(reading.get(), bytes, deadline);
  if (err != 0) {
    // Held by the server, the child may never end: it is not waited for.
    kill(child, SIGKILL);
    waitpid(child, nullptr, WNOHANG);
    return err;
  }
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  answer_head head{};
  if (bytes.size() < sizeof head) return EIO;
  std::memcpy(&head, bytes.data(), sizeof head);
  if (bytes.size() != sizeof head + head.canonical_length) return EIO;
  look.stat_error = head.stat_error;
  look.status = head.status;
  look.canonical = bytes.substr(sizeof head);
  return 0;
}

}  // namespace platform::sys
