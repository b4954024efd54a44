/*
 * Names a process by id and start time, passes that name on as text, and later reopens and waits
 * for the same process. The start time read from /proc is what ties these steps together:
 * identify_process records it and open_process compares it again, so a reused id does not match.
 * The descriptor from open_process is what wait_for_process_end polls.
 */
#include "platform/process_identity.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/bounded_file.h"
#include "platform/poll_timeout.h"

namespace platform {
namespace {

// Field 22 of /proc/PID/stat; the second field, the command's name, may hold blanks and
// parentheses, so fields are counted from its closing parenthesis.
std::optional<uint64_t> start_ticks_of(pid_t pid) {
  std::string stat;
  if (!read_bounded_file("/proc/" + std::to_string(pid) + "/stat", 4096, stat)) return std::nullopt;
  // The last parenthesis is taken because the name may contain some itself.
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return std::nullopt;
  // Each step moves to the blank before the next field. In "7 (a b) S 1", the first step stops
  // before "S", field 3; after 20 steps the blank before field 22 is reached.
  for (int field = 2; field < 22; ++field) {
    at = stat.find(' ', at + 1);
    if (at == std::string::npos) return std::nullopt;
  }
  char* end = nullptr;
  const unsigned long long ticks = std::strtoull(stat.c_str() + at + 1, &end, 10);
  if (end == stat.c_str() + at + 1) return std::nullopt;
  return ticks;
}

}  // namespace

std::string process_identity::text() const { return std::to_string(pid) + " " + std::to_string(start_ticks); }

std::optional<process_identity> process_identity::parse(const std::string& text) {
  const char* at = text.c_str();
  char* end = nullptr;
  const long pid = std::strtol(at, &end, 10);
  // The upper bound also rejects an overflowing number, which strtol clamps, and keeps the cast to
  // pid_t exact.
  if (end == at || *end != ' ' || pid <= 0 || pid > 0x3FFFFFFF) return std::nullopt;
  at = end + 1;
  // strtoull would skip blanks and accept a sign, wrapping "-1" to a huge value, so a digit must
  // come first.
  if (*at < '0' || *at > '9') return std::nullopt;
  const unsigned long long ticks = std::strtoull(at, &end, 10);
  if (end == at || (*end != '\0' && *end != '\n')) return std::nullopt;
  return process_identity{static_cast<pid_t>(pid), ticks};
}

std::optional<process_identity> identify_process(pid_t pid) {
  const std::optional<uint64_t> ticks = start_ticks_of(pid);
  if (!ticks) return std::nullopt;
  return process_identity{pid, *ticks};
}

UniqueDescriptor open_process(const process_identity& identity) {
  UniqueDescriptor process(static_cast<int>(syscall(SYS_pidfd_open, identity.pid, 0)));
  // Checked once the descriptor is held, so that the process checked is the one it follows.
  if (process.get() < 0 || start_ticks_of(identity.pid) != identity.start_ticks) return UniqueDescriptor();
  return process;
}

bool wait_for_process_end(int process, std::chrono::milliseconds timeout) {
  pollfd p{process, POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One poll may cover only part of the wait: 90 s becomes 60000 ms and then about 30000, hence
    // the deadline test when poll returns 0.
    const int n = poll(&p, 1, poll_timeout(until - std::chrono::steady_clock::now()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
    if (n == 0 && std::chrono::steady_clock::now() >= until) return false;
  }
}

}  // namespace platform
