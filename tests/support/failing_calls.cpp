#include "tests/support/failing_calls.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <future>

namespace qmtest {
namespace {

#if defined(__x86_64__)
constexpr uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#endif

// Hands every call of `calls` to the listener; everything else, and every call of another
// architecture's numbering, runs.
std::vector<sock_filter> filter_for(const std::vector<long>& calls) {
  const auto count = static_cast<uint8_t>(calls.size());
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 0, static_cast<uint8_t>(count + 1)),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (uint8_t i = 0; i < count; ++i)
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(calls[i]),
                               static_cast<uint8_t>(count - i), 0));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  return program;
}

// The listener of a new filter for the calling thread, or -1.
int install_filter(const std::vector<long>& calls) {
  if (calls.empty() || calls.size() > UINT8_MAX - 2) return -1;
  // Without it only a process with CAP_SYS_ADMIN may install a filter.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  std::vector<sock_filter> program = filter_for(calls);
  sock_fprog made = {static_cast<unsigned short>(program.size()), program.data()};
  return static_cast<int>(
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &made));
}

// What /proc/self/fd shows for descriptor `fd`; empty when it is not open.
std::string descriptor_target(int fd) {
  char target[PATH_MAX];
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
  return n <= 0 ? std::string() : std::string(target, static_cast<size_t>(n));
}

}  // namespace

FailingCalls::FailingCalls(CallFailure failure) : failure_(std::move(failure)) {
  stop_ = eventfd(0, EFD_CLOEXEC);
  if (stop_ < 0) return;
  // The answering thread starts before the filter exists, so that its own calls never wait
  // for an answer from itself.
  std::promise<int> listener;
  std::future<int> given = listener.get_future();
  answering_ = std::thread([this, given = std::move(given)]() mutable {
    if (given.get() >= 0) answer_calls();
  });
  listener_ = install_filter(failure_.calls);
  listener.set_value(listener_);
}

FailingCalls::~FailingCalls() {
  if (stop_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(stop_, &one, sizeof one);
  }
  if (answering_.joinable()) answering_.join();
  if (listener_ >= 0) close(listener_);
  if (stop_ >= 0) close(stop_);
}

void FailingCalls::answer_calls() {
  // The kernel's structures may be larger than this build's headers know.
  seccomp_notif_sizes sizes{};
  if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
  std::vector<char> request_bytes(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
  std::vector<char> response_bytes(std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
  auto* request = reinterpret_cast<seccomp_notif*>(request_bytes.data());
  auto* response = reinterpret_cast<seccomp_notif_resp*>(response_bytes.data());
  for (;;) {
    pollfd waits[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (waits[1].revents != 0) return;
    if ((waits[0].revents & POLLIN) == 0) return;  // no thread is left under the filter
    std::fill(request_bytes.begin(), request_bytes.end(), 0);
    // ENOENT: the caller was interrupted meanwhile and no longer waits.
    if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, request) != 0) continue;
    const bool chosen = failure_.descriptor_path.empty() ||
                        descriptor_target(static_cast<int>(request->data.args[0])) == failure_.descriptor_path;
    std::fill(response_bytes.begin(), response_bytes.end(), 0);
    response->id = request->id;
    if (chosen && failed_.load() < failure_.most) {
      if (failed_.load() == 0 && failure_.on_first) failure_.on_first();
      failed_.fetch_add(1);
      response->error = -failure_.error;
    } else {
      response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    }
    ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, response);
  }
}

}  // namespace qmtest
