/*
 * Puts the public thread calls on top of the Scheduler, which starts the threads; each Thread
 * handle shares a ThreadRecord with it. A handle reads the record's finished flag under the
 * scheduler's mutex and waits on finish_waiters starting from that same lock, but reads name and
 * loop without it. A thread's name is kept twice: whole in a thread-local string, and cut to fit
 * in the kernel.
 */
#include "platform/runtime/thread.h"

#include <pthread.h>

#include "platform/runtime/detail/scheduler.h"

namespace platform::runtime {
namespace {

// The whole name given to this thread; only the thread itself reads and writes it.
thread_local std::string given_name;

}  // namespace

using detail::Scheduler;

void bind_main_thread() { Scheduler::instance().bind_main_thread(); }

bool is_main_thread() { return Scheduler::instance().main_thread() == &Scheduler::current_thread(); }

std::string kernel_thread_name(std::string_view name) {
  if (name.size() <= max_kernel_thread_name_bytes) return std::string(name);
  // name[cut] is the first byte left out, in range because the name is longer than 15 bytes. With
  // 14 ASCII letters and a two-byte character, byte 15 is a continuation byte, so cut drops to 14
  // and that character goes whole.
  size_t cut = max_kernel_thread_name_bytes;
  // Back off over continuation bytes (10xxxxxx) so that no character is cut in two.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
  given_name = std::string(name);
  pthread_setname_np(pthread_self(), kernel_thread_name(name).c_str());
}

std::string current_thread_name() {
  if (!given_name.empty()) return given_name;
  char kernel_name[max_kernel_thread_name_bytes + 1] = {};
  if (pthread_getname_np(pthread_self(), kernel_name, sizeof kernel_name) != 0) return {};
  return kernel_name;
}

Thread::Thread(std::shared_ptr<detail::ThreadRecord> record) : record_(std::move(record)) {}
Thread::~Thread() = default;

const std::string& Thread::name() const { return record_->name; }

std::shared_ptr<RunLoop> Thread::run_loop() const { return record_->loop; }

bool Thread::finished() const {
  std::lock_guard<std::mutex> lock(Scheduler::instance().mutex());
  return record_->finished;
}

void Thread::wait_until_finished() { wait_until_finished(no_deadline); }

bool Thread::wait_until_finished(Clock::time_point deadline) {
  Scheduler& scheduler = Scheduler::instance();
  std::unique_lock<std::mutex> lock(scheduler.mutex());
  // The flag is the wait's condition, so a thread that has already finished needs no later
  // wake-up.
  return scheduler.wait(lock, record_->finish_waiters, deadline, [&] { return record_->finished; });
}

std::shared_ptr<Thread> start_thread(std::string name, Closure body, std::error_code& error) {
  std::shared_ptr<detail::ThreadRecord> record = Scheduler::instance().start_thread(std::move(name), std::move(body), error);
  // Thread's constructor is private, open to this friend but not to std::make_shared, hence the
  // plain new.
  return record ? std::shared_ptr<Thread>(new Thread(std::move(record))) : nullptr;
}

std::shared_ptr<Thread> start_thread(std::string name, Closure body) {
  std::error_code error;
  return start_thread(std::move(name), std::move(body), error);
}

bool start_unjoined_thread(std::string name, Closure body) {
  return Scheduler::instance().start_unjoined_thread(std::move(name), std::move(body));
}

}  // namespace platform::runtime
