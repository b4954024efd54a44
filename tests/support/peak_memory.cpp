#include "tests/support/peak_memory.h"

#include <fstream>
#include <string>

namespace qmtest {
namespace {

// Kilobytes of a field of /proc/self/status ("VmHWM", "VmRSS"); 0 when it is not there.
uint64_t status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

}  // namespace

uint64_t peak_memory_growth(const std::function<void()>& work) {
  std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark starts again from the present
  const uint64_t before = status_kib("VmRSS");
  work();
  const uint64_t peak = status_kib("VmHWM");
  return peak > before ? (peak - before) * 1024 : 0;
}

}  // namespace qmtest
