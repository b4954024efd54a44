#include "platform/process_family.h"

#include <dirent.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/bounded_file.h"
#include "platform/unique_descriptor.h"

namespace platform {
namespace {

constexpr const char* mark_variable = "QUILLMORE_PROCESS_FAMILY";
// The kernel bounds a process's environment by its argument limit, a quarter of the stack limit.
constexpr size_t max_environment = 8 << 20;
constexpr auto poll_interval = std::chrono::milliseconds(20);

std::string fresh_mark() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  std::string mark;
  for (unsigned char b : bytes) {
    mark.push_back(hex[b >> 4]);
    mark.push_back(hex[b & 15]);
  }
  return mark;
}

// Whether the environment of `pid` holds `entry` as one of its NUL-separated entries.
bool carries(pid_t pid, const std::string& entry) {
  std::string environment(1, '\0');
  std::string text;
  if (!read_bounded_file("/proc/" + std::to_string(pid) + "/environ", max_environment, text)) return false;
  environment += text;
  environment.push_back('\0');
  return environment.find('\0' + entry + '\0') != std::string::npos;
}

// Sends `signal` to `pid` when it is still a member: the process is held through a descriptor
// before it is checked, so that a number reused by an unrelated process is never signalled.
void signal_member(pid_t pid, const std::string& entry, int signal) {
  UniqueDescriptor process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (process.get() < 0 || !carries(pid, entry)) return;
  syscall(SYS_pidfd_send_signal, process.get(), signal, nullptr, 0);
}

}  // namespace

process_family::process_family() : process_family(fresh_mark()) {}

process_family::process_family(std::string mark) : entry_(std::string(mark_variable) + "=" + std::move(mark)) {}

std::string process_family::environment_entry() const { return entry_; }

std::vector<pid_t> process_family::members() const {
  std::vector<pid_t> found;
  std::unique_ptr<DIR, decltype(&closedir)> proc(opendir("/proc"), &closedir);
  if (!proc) return found;
  const pid_t self = getpid();
  while (dirent* e = readdir(proc.get())) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
    if (carries(static_cast<pid_t>(pid), entry_)) found.push_back(static_cast<pid_t>(pid));
  }
  return found;
}

bool process_family::end(std::chrono::milliseconds grace, std::chrono::milliseconds limit) const {
  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> left = members();
  for (pid_t pid : left) signal_member(pid, entry_, SIGTERM);
  while (!left.empty() && std::chrono::steady_clock::now() - start < grace) {
    std::this_thread::sleep_for(poll_interval);
    left = members();
  }
  while (!left.empty() && std::chrono::steady_clock::now() - start < limit) {
    for (pid_t pid : left) signal_member(pid, entry_, SIGKILL);
    std::this_thread::sleep_for(poll_interval);
    left = members();
  }
  return left.empty();
}

}  // namespace platform
