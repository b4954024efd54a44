#include "tests/support/failing_calls.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>

namespace qmtest {

// Shared by the object and its thread. Everything the thread needs is ready before the filter
// exists: from then on, a call of the calling thread may wait for an answer at any moment (a
// sanitizer's checks write to a pipe of their own), so handing the thread its listener takes
// nothing but an atomic store.
struct FailingCalls::Answering {
  explicit Answering(CallFailure given) : failure(std::move(given)) {}

  static constexpr int kNotYet = -2;

  const CallFailure failure;
  std::atomic<int> listener{kNotYet};  // -1: the kernel refused the filter
  std::atomic<int> failed{0};
  std::atomic<bool> ended{false};
};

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
  return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &made));
}

// Whether descriptor `fd` is open on `path`, as /proc/self/fd shows it. Nothing is allocated: a
// caller may wait for the answer in the middle of an allocation.
bool open_on(int fd, const std::string& path) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = readlink(link, target, sizeof target);
  return n == static_cast<ssize_t>(path.size()) && std::memcmp(target, path.data(), path.size()) == 0;
}

}  // namespace

FailingCalls::FailingCalls(CallFailure failure) : answering_(std::make_shared<Answering>(std::move(failure))) {
  // Started before the filter exists, so that its own calls never wait for an answer from
  // itself. It answers until the process ends: a call left without an answerer would fail.
  std::thread(answer_calls, answering_).detach();
  answering_->listener.store(install_filter(answering_->failure.calls));
  answering_->listener.notify_one();
}

FailingCalls::~FailingCalls() { answering_->ended.store(true); }

bool FailingCalls::ok() const { return answering_->listener.load() >= 0; }

int FailingCalls::failed() const { return answering_->failed.load(); }

void FailingCalls::answer_calls(std::shared_ptr<Answering> answering) {
  // The kernel's structures may be larger than this build's headers know.
  seccomp_notif_sizes sizes{};
  if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) sizes = {};
  std::vector<char> request_bytes(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
  std::vector<char> response_bytes(std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
  auto* request = reinterpret_cast<seccomp_notif*>(request_bytes.data());
  auto* response = reinterpret_cast<seccomp_notif_resp*>(response_bytes.data());
  const CallFailure& failure = answering->failure;

  answering->listener.wait(Answering::kNotYet);
  const int listener = answering->listener.load();
  if (listener < 0) return;
  for (;;) {
    std::memset(request, 0, request_bytes.size());
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, request) != 0) {
      // EINTR: a signal came meanwhile; ENOENT: the caller no longer waits.
      if (errno == EINTR || errno == ENOENT) continue;
      return;
    }
    const bool chosen =
        !answering->ended.load() && answering->failed.load() < failure.most &&
        (failure.descriptor_path.empty() || open_on(static_cast<int>(request->data.args[0]), failure.descriptor_path));
    std::memset(response, 0, response_bytes.size());
    response->id = request->id;
    if (chosen) {
      if (answering->failed.load() == 0 && failure.on_first) failure.on_first();
      answering->failed.fetch_add(1);
      if (failure.error != 0)
        response->error = -failure.error;
      else
        response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else {
      response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    }
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response);
  }
}

}  // namespace qmtest
