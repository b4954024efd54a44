#include "platform/cancellation.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::cancellation {
namespace {

using Clock = std::chrono::steady_clock;

// Interrupts the main thread's blocked calls. Nothing else in the process uses it, and by
// default it is ignored, so a stray one does no harm before or after its handler is installed.
constexpr int wake_signal = SIGURG;
// How often the signal thread interrupts the main thread until it has seen the cancel: a call
// that blocks just after one signal is caught by the next.
constexpr auto wake_interval = std::chrono::milliseconds(50);

int make_eventfd() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

int block_with_pthread_sigmask(const sigset_t& signals, sigset_t& before) {
  return pthread_sigmask(SIG_BLOCK, &signals, &before);
}

int start_std_thread(void (*body)(sigset_t), sigset_t signals) {
  try {
    std::thread(body, signals).detach();
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  return 0;
}

testing::system_calls& calls() {
  static testing::system_calls used = testing::real_system_calls();
  return used;
}

// The wake descriptor, or -1 with the errno of its failed making in `error`.
int make_wake_descriptor(int& error) {
  const int fd = calls().make_wake_descriptor();
  error = fd < 0 ? errno : 0;
  return fd;
}

// The moment of no cancel yet.
constexpr Clock::rep no_moment = std::numeric_limits<Clock::rep>::min();

struct State {
  std::atomic<bool> flag{false};
  std::atomic<Clock::rep> moment{no_moment};
  int wake_error = 0;
  // Made with the state, so that a process that never installs has one too; `install` makes it
  // again when that failed. Changed only before other threads exist.
  std::atomic<int> wake_fd{make_wake_descriptor(wake_error)};
  pthread_t main_thread{};
  pid_t main_thread_id = 0;
  std::atomic<bool> installed{false};
  std::atomic<bool> main_saw_cancel{false};
  std::atomic<bool> main_in_cleanup{false};
  std::mutex breakers_lock;
  std::map<std::string, stall_breaker> breakers;
};

// Never destroyed: the signal thread may use it while the process exits.
State& state() {
  static State* const made = new State;
  return *made;
}

thread_local bool on_main_thread = false;
thread_local int cleanup_depth = 0;

void do_nothing(int) {}

void run_stall_breakers() {
  State& s = state();
  std::vector<stall_breaker> breakers;
  {
    std::lock_guard hold(s.breakers_lock);
    for (const auto& [key, breaker] : s.breakers) breakers.push_back(breaker);
  }
  for (const auto& breaker : breakers) breaker(s.main_thread_id);
}

// After the cancel: interrupts the main thread until it has seen the cancel, and runs the stall
// breakers once when that takes too long. Time spent in cleanup does not count as a stall.
void wake_main_thread(const sigset_t& signals) {
  State& s = state();
  Clock::time_point stalled_since = Clock::now();
  bool broken = false;
  while (!s.main_saw_cancel.load()) {
    if (s.main_in_cleanup.load()) {
      stalled_since = Clock::now();
    } else {
      pthread_kill(s.main_thread, wake_signal);
      if (!broken && Clock::now() - stalled_since >= stall_grace) {
        run_stall_breakers();
        broken = true;
      }
    }
    // Takes further signals meanwhile: the run is ending already.
    timespec interval{0, std::chrono::duration_cast<std::chrono::nanoseconds>(wake_interval).count()};
    siginfo_t info;
    sigtimedwait(&signals, &info, &interval);
  }
}

void take_signals(sigset_t signals) {
  siginfo_t info;
  while (sigwaitinfo(&signals, &info) < 0) {
  }
  request();
  wake_main_thread(signals);
  for (;;) sigwaitinfo(&signals, &info);
}

}  // namespace

int install(std::initializer_list<int> signals) {
  State& s = state();
  if (s.installed.exchange(true)) return EALREADY;
  // Without it a cancel would not end the waits of other threads.
  if (s.wake_fd < 0) s.wake_fd = make_wake_descriptor(s.wake_error);
  if (s.wake_fd < 0) return s.wake_error;
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) return errno;
  struct sigaction wake = {};
  wake.sa_handler = do_nothing;
  sigemptyset(&wake.sa_mask);
  // No SA_RESTART: the point is that the interrupted call fails.
  wake.sa_flags = 0;
  if (sigaction(wake_signal, &wake, nullptr) != 0) return errno;
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : signals) sigaddset(&set, signal_number);
  sigset_t before;
  if (const int err = calls().block_signals(set, before); err != 0) return err;
  s.main_thread = pthread_self();
  s.main_thread_id = gettid();
  on_main_thread = true;
  if (const int err = calls().start_thread(take_signals, set); err != 0) {
    // Nothing would take them: they end the process as they would have.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return err;
  }
  return 0;
}

std::atomic<bool>& flag() { return state().flag; }

void request() {
  State& s = state();
  // Set before the flag, so that whoever sees the flag finds the moment.
  Clock::rep none = no_moment;
  s.moment.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
  s.flag.store(true);
  if (const int fd = s.wake_fd; fd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(fd, &one, sizeof one);
  }
}

std::optional<Clock::time_point> moment() {
  const Clock::rep at = state().moment.load();
  if (at == no_moment) return std::nullopt;
  return Clock::time_point(Clock::duration(at));
}

bool pending() {
  State& s = state();
  if (!s.flag.load() || cleanup_depth > 0) return false;
  if (on_main_thread) s.main_saw_cancel.store(true);
  return true;
}

bool retry_after_interrupt(int err) { return err == EINTR && !pending(); }

int wake_descriptor() { return state().wake_fd; }

int poll(pollfd* fds, nfds_t count, int timeout_ms) {
  if (pending()) {
    errno = ECANCELED;
    return -1;
  }
  const int wake = cleanup_depth == 0 ? wake_descriptor() : -1;
  if (wake < 0) return ::poll(fds, count, timeout_ms);
  std::vector<pollfd> all(fds, fds + count);
  all.push_back({wake, POLLIN, 0});
  const int ready = ::poll(all.data(), all.size(), timeout_ms);
  if (ready < 0) return -1;
  for (nfds_t i = 0; i < count; ++i) fds[i].revents = all[i].revents;
  if (all.back().revents != 0) {
    if (pending()) {
      errno = ECANCELED;
      return -1;
    }
    return ready - 1;
  }
  return ready;
}

bool pause(std::chrono::milliseconds duration) {
  const Clock::time_point until = Clock::now() + duration;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return !pending();
    if (poll(nullptr, 0, static_cast<int>(std::min<int64_t>(left.count(), 60 * 1000))) < 0 && errno == ECANCELED)
      return false;
  }
}

cleanup_section::cleanup_section() {
  if (cleanup_depth++ > 0 || !on_main_thread) return;
  // A wake signal that comes now stays pending until the section ends, where it interrupts
  // nothing.
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, wake_signal);
  pthread_sigmask(SIG_BLOCK, &wake, nullptr);
  state().main_in_cleanup.store(true);
}

cleanup_section::~cleanup_section() {
  if (--cleanup_depth > 0 || !on_main_thread) return;
  state().main_in_cleanup.store(false);
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, wake_signal);
  pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
}

void set_stall_breaker(const std::string& key, stall_breaker breaker) {
  State& s = state();
  std::lock_guard hold(s.breakers_lock);
  s.breakers[key] = std::move(breaker);
}

void clear_stall_breaker(const std::string& key) {
  State& s = state();
  std::lock_guard hold(s.breakers_lock);
  s.breakers.erase(key);
}

namespace testing {

void reset() {
  State& s = state();
  s.flag.store(false);
  s.moment.store(no_moment);
  s.main_saw_cancel.store(false);
  if (const int fd = s.wake_fd; fd >= 0) {
    uint64_t count;
    [[maybe_unused]] ssize_t drained = read(fd, &count, sizeof count);
  }
}

system_calls real_system_calls() { return {block_with_pthread_sigmask, start_std_thread, make_eventfd}; }

void use_system_calls(const system_calls& replacement) { calls() = replacement; }

void drop_wake_descriptor() {
  State& s = state();
  if (const int fd = s.wake_fd.exchange(-1); fd >= 0) close(fd);
}

}  // namespace testing
}  // namespace platform::cancellation
