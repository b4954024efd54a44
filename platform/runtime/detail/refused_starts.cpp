#include "platform/runtime/detail/refused_starts.h"

#include <mutex>
#include <string>
#include <vector>

namespace platform::runtime {
namespace {

struct Refusal {
  std::string name;
  testing::StartStep step;
  std::errc error;
};

// Never destroyed: threads may start while the process exits. A lock of its own, taken last: the
// scheduler's lock may be held when a start asks.
std::mutex& refusals_lock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::vector<Refusal>& refusals() {
  static std::vector<Refusal>* list = new std::vector<Refusal>;
  return *list;
}

}  // namespace

namespace detail {

std::error_code refused_start(std::string_view name, testing::StartStep step) {
  std::lock_guard guard(refusals_lock());
  for (const Refusal& refusal : refusals())
    if (refusal.name == name && refusal.step == step) return std::make_error_code(refusal.error);
  return {};
}

}  // namespace detail

namespace testing {

void refuse_starts(std::string name, StartStep step, std::errc error) {
  std::lock_guard guard(refusals_lock());
  refusals().push_back({std::move(name), step, error});
}

void allow_starts() {
  std::lock_guard guard(refusals_lock());
  refusals().clear();
}

}  // namespace testing
}  // namespace platform::runtime
