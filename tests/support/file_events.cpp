/*
 * Wraps one inotify descriptor, opened with a single watch by the constructor and closed by the
 * destructor. Events queue in the kernel from construction on, so the object must exist before the
 * action it is to observe. take() empties that queue without blocking; wait_for() alternates
 * take() with poll() and discards the events it reads, matching or not.
 */
#include "tests/support/file_events.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qmtest {

FileEvents::FileEvents(const std::string& path, uint32_t mask) {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error(std::string("cannot watch files: ") + std::strerror(errno));
  if (inotify_add_watch(fd_, path.c_str(), mask) < 0) {
    // close() may change errno, so the cause is kept first.
    const int cause = errno;
    close(fd_);
    throw std::runtime_error("cannot watch " + path + ": " + std::strerror(cause));
  }
}

FileEvents::~FileEvents() { close(fd_); }

std::vector<FileEvents::Event> FileEvents::take() {
  std::vector<Event> events;
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return events;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((e->mask & IN_Q_OVERFLOW) != 0) throw std::runtime_error("the kernel dropped file events");
      events.push_back({e->mask, e->len > 0 ? std::string(e->name) : std::string()});
      // len counts the name with its padding: a 16-byte header with len 16 puts the next event 32
      // bytes on.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
}

bool FileEvents::wait_for(uint32_t wanted, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const Event& e : take()) {
      if ((e.mask & wanted) != 0) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
  }
}

}  // namespace qmtest
