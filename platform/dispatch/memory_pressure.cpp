#include "platform/dispatch/memory_pressure.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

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
UniqueDescriptor open_trigger(const char* trigger) {
  UniqueDescriptor fd(open(pressure_file, O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() >= 0 && write(fd.get(), trigger, std::strlen(trigger) + 1) < 0) return UniqueDescriptor();
  return fd;
}

class PressureStallSource final : public MemoryPressureSource {
 public:
  PressureStallSource(UniqueDescriptor warning, UniqueDescriptor critical, UniqueDescriptor stop)
      : warning_(std::move(warning)), critical_(std::move(critical)), stop_(std::move(stop)) {}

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
  UniqueDescriptor warning = open_trigger(warning_trigger);
  if (warning.get() < 0) return nullptr;
  UniqueDescriptor critical = open_trigger(critical_trigger);
  if (critical.get() < 0) return nullptr;
  UniqueDescriptor stop(eventfd(0, EFD_CLOEXEC));
  if (stop.get() < 0) return nullptr;
  return std::make_unique<PressureStallSource>(std::move(warning), std::move(critical), std::move(stop));
}

}  // namespace platform::dispatch
