#include "platform/sys/bounded_look.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/cancellation.h"
#include "platform/poll_timeout.h"

namespace platform::sys {
namespace {

using Clock = std::chrono::steady_clock;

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

// Takes the descriptors that a message brought; the first one is kept in `passed`, others closed.
void take_passed(msghdr& message, UniqueDescriptor& passed) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (passed.get() < 0) {
        passed = UniqueDescriptor(fd);
      } else {
        close(fd);
      }
    }
  }
}

// Reads the child's whole answer (until it closes its end) by `deadline`. 0, or the reason.
int read_answer(int fd, child_answer& answer, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = cancellation::poll(&p, 1, poll_timeout(deadline - Clock::now()));
    if (ready < 0 && errno == ECANCELED) return ECANCELED;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    // The cancel's wake-up without a cancel pending answers 0 too: only the deadline ends the wait.
    if (ready == 0 && Clock::now() >= deadline) return ETIMEDOUT;
    if (ready == 0) continue;
    char piece[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec part{piece, sizeof piece};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    take_passed(message, answer.passed);
    if (n == 0) return 0;
    answer.bytes.append(piece, static_cast<size_t>(n));
  }
}

// What look_at_path's child sends: the fixed part, then the canonical path's bytes.
struct path_answer_head {
  int stat_error;
  struct stat status;
  size_t canonical_length;
};

}  // namespace

bool send_answer(int answer, const std::string& bytes, int fd) {
  size_t sent = 0;
  do {
    iovec part{const_cast<char*>(bytes.data()) + sent, bytes.size() - sent};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // The descriptor goes with the first piece, which has at least a byte to carry it.
    if (sent == 0 && fd >= 0) {
      if (bytes.empty()) return false;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    const ssize_t n = sendmsg(answer, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  } while (sent < bytes.size());
  return true;
}

int look_in_child(const std::function<bool(int answer)>& look, child_answer& answer, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return errno;
  UniqueDescriptor reading(ends[0]);
  UniqueDescriptor writing(ends[1]);
  const pid_t child = fork();
  if (child < 0) return errno;
  if (child == 0) {
    int to_parent = writing.get();
    keep_only_answer(to_parent);
    _exit(look(to_parent) ? 0 : 1);
  }
  writing = UniqueDescriptor();

  const int err = read_answer(reading.get(), answer, deadline);
  if (err != 0) {
    // Held by the server, the child may never end: it is not waited for.
    kill(child, SIGKILL);
    waitpid(child, nullptr, WNOHANG);
    return err;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : EIO;
}

int look_at_path(const std::string& path, path_look& look, std::chrono::milliseconds limit) {
  child_answer answer;
  const int err = look_in_child(
      [&path](int to_parent) {
        path_answer_head head{};
        head.stat_error = stat(path.c_str(), &head.status) == 0 ? 0 : errno;
        char canonical[PATH_MAX];
        head.canonical_length = realpath(path.c_str(), canonical) != nullptr ? std::strlen(canonical) : 0;
        std::string bytes(reinterpret_cast<const char*>(&head), sizeof head);
        bytes.append(canonical, head.canonical_length);
        return send_answer(to_parent, bytes);
      },
      answer, limit);
  if (err != 0) return err;
  path_answer_head head{};
  if (answer.bytes.size() < sizeof head) return EIO;
  std::memcpy(&head, answer.bytes.data(), sizeof head);
  if (answer.bytes.size() != sizeof head + head.canonical_length) return EIO;
  look.stat_error = head.stat_error;
  look.status = head.status;
  look.canonical = answer.bytes.substr(sizeof head);
  return 0;
}

}  // namespace platform::sys
