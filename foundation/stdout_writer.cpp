#include "foundation/stdout_writer.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "platform/cancellation.h"

namespace KV {

int write_stdout_line(std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole += '\n';
  // Never destroyed: threads that run until the process ends log while exit runs destructors.
  static std::mutex& lock = *new std::mutex;
  std::lock_guard hold(lock);
  size_t written = 0;
  while (written < whole.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, whole.data() + written, whole.size() - written);
    if (n < 0) {
      if (platform::cancellation::retry_after_interrupt(errno)) continue;
      return errno;
    }
    if (n == 0) return EIO;
    written += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace KV
