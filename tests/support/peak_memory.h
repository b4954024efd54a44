// The most memory a piece of work makes the process hold: the kernel's high-water mark of the
// resident set, started again from the present before the work runs.
#pragma once

#include <cstdint>
#include <functional>

namespace qmtest {

// Bytes by which the resident set's peak while `work` ran exceeded the resident set before it.
uint64_t peak_memory_growth(const std::function<void()>& work);

}  // namespace qmtest
