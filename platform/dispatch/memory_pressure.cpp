#include "platform/dispatch/memory_pressure.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/unique_descriptor.h"

namespace platform::dispatch {
namespace {

constexpr const char* pressure_file = "/proc/pressure/memory";
constexpr int window_ms = 2000;
// Stall within one 2-second window that counts as pressure: 10% of it with some tasks stalled,
// 5% with all of them stalled.
constexpr const char* warning_trigger = "some 200000 2000000";
constexpr const char* critical_trigger = "full 100000 2000000";


// A trigger lives as long as its descriptor; the kernel refuses one it cannot honour.
int open_trigger(const char* trigger) {
  int fd = open(pressure_file, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (write(fd, trigger, std::strlen(trigger) + 1) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class PressureStallSource final : public MemoryPressureSource {
 public:
  PressureStallSource(int warning_fd, int critical_fd, int stop_fd)
      : warning_(warning_fd), critical_(critical_fd), stop_(stop_fd) {}

  ~PressureStallSource() override {
    if (thread_.joinable()) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t written = write(stop_.get(), &one, sizeof one);
      thread_.join();
    }
  }

  void resume(Handler handler) override {
    if (thread_.joinable()) return;
    thread_ = std::thread([this, handler = std::move(handler)] { watch(handler); });
  }

 private:
  void watch(const Handler& handler) {
    unsigned level = memory_pressure_normal;
    for (;;) {
      pollfd fds[3] = {{stop_.get(), POLLIN, 0}, {critical_.get(), POLLPRI, 0}, {warning_.get(), POLLPRI, 0}};
      // While pressure lasts, a window without a trigger means it is over.
      int timeout = level == memory_pressure_normal ? -1 : window_ms;
      int ready = poll(fds, 3, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      // POLLERR: the kernel dropped the triggers; there is nothing more to watch.
      if ((fds[1].revents | fds[2].revents) & (POLLERR | POLLNVAL)) return;
      unsigned now = memory_pressure_normal;
      if (fds[1].revents & POLLPRI)
        now = memory_pressure_critical;
      else if (fds[2].revents & POLLPRI)
        now = memory_pressure_warning;
      if (now != level) {
        level = now;
        handler(level);
      }
    }
  }

  UniqueDescriptor warning_;
  UniqueDescriptor critical_;
  UniqueDescriptor stop_;
  std::thread thread_;
};

}  // namespace

MemoryPressureSource::~MemoryPressureSource() = default;

std::unique_ptr<MemoryPressureSource> create_system_memory_pressure_source() {
  int warning = open_trigger(warning_trigger);
  if (warning < 0) return nullptr;
  int critical = open_trigger(critical_trigger);
  if (critical < 0) {
    close(warning);
    return nullptr;
  }
  int stop = eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    close(warning);
    close(critical);
    return nullptr;
  }
  return std::make_unique<PressureStallSource>(warning, critical, stop);
}

}  // namespace platform::dispatch
