#include "platform/process_family.h"

#include <dirent.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "platform/bounded_file.h"
#include "platform/unique_descriptor.h"
#include "platform/unique_directory.h"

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

enum class kinship { member, stranger, undecided };

// Whether `pid` carries `entry` as one of its NUL-separated environment entries. A process in the
// middle of an exec shows an empty environment for a moment (as one that has ended does): such a
// one is undecided until a later look.
kinship kinship_of(pid_t pid, const std::string& entry) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string text;
  if (!read_bounded_file(proc + "/environ", max_environment, text)) return kinship::stranger;
  if (text.empty()) {
    std::string stat;
    if (!read_bounded_file(proc + "/stat", 4096, stat)) return kinship::stranger;
    const size_t close = stat.rfind(')');
    const bool ended = close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
                       stat[close + 2] == 'X';
    return ended ? kinship::stranger : kinship::undecided;
  }
  const std::string environment = '\0' + text + '\0';
  return environment.find('\0' + entry + '\0') != std::string::npos ? kinship::member : kinship::stranger;
}

// Sends `signal` to `pid` when it is still a member: the process is held through a descriptor
// before it is checked, so that a number reused by an unrelated process is never signalled.
void signal_member(pid_t pid, const std::string& entry, int signal) {
  UniqueDescriptor process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (process.get() < 0 || kinship_of(pid, entry) != kinship::member) return;
  syscall(SYS_pidfd_send_signal, process.get(), signal, nullptr, 0);
}

}  // namespace

process_family::process_family() : process_family(fresh_mark()) {}

process_family::process_family(std::string mark) : entry_(std::string(mark_variable) + "=" + std::move(mark)) {}

process_family::process_family(entry_text entry) : entry_(std::move(entry.text)) {}

process_family process_family::under_variable(const std::string& variable) {
  return process_family(entry_text{variable + "=" + fresh_mark()});
}

std::string process_family::environment_entry() const { return entry_; }

process_family::scan process_family::look() const {
  scan found;
  UniqueDirectory proc(opendir("/proc"));
  if (!proc) return found;
  const pid_t self = getpid();
  while (dirent* e = readdir(proc.get())) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
    switch (kinship_of(static_cast<pid_t>(pid), entry_)) {
      case kinship::member:
        found.members.push_back(static_cast<pid_t>(pid));
        break;
      case kinship::undecided:
        found.undecided.push_back(static_cast<pid_t>(pid));
        break;
      case kinship::stranger:
        break;
    }
  }
  return found;
}

std::vector<pid_t> process_family::members() const { return look().members; }

bool process_family::end(std::chrono::milliseconds grace, std::chrono::milliseconds limit) const {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  // A process that stays without an environment this long is not in an exec, and not ours. Its
  // time counts from the look that first found it so, never from the start: a look that takes
  // longer than that on a busy machine must not write off a member that it met in an exec before
  // anyone has looked at it again.
  const auto exec_allowance = std::min(grace, limit);
  std::map<pid_t, clock::time_point> without_environment;  // since the first look that found each so
  for (;;) {
    const scan found = look();
    const auto now = clock::now();
    const auto spent = now - start;
    std::map<pid_t, clock::time_point> still_without;
    bool undecided = false;
    for (pid_t pid : found.undecided) {
      const auto known = without_environment.find(pid);
      const auto since = known == without_environment.end() ? now : known->second;
      still_without.emplace(pid, since);
      undecided = undecided || now - since < exec_allowance;
    }
    without_environment = std::move(still_without);
    if (found.members.empty() && !undecided) return true;
    if (spent >= limit) return found.members.empty();
    for (pid_t pid : found.members) signal_member(pid, entry_, spent < grace ? SIGTERM : SIGKILL);
    std::this_thread::sleep_for(poll_interval);
  }
}

}  // namespace platform
