// Fixture helpers of this folder report through GoogleTest, which also records failures outside
// a test. Builders that serve command-line programs as well turn such a report into an
// exception, so that they stop at the first failure in tests and in programs alike.
#pragma once

#include <string>

namespace qmtest {

// Throws std::runtime_error naming `step` when a failure has been reported (in the running test,
// or outside any test).
void throw_on_reported_failure(const std::string& step);

}  // namespace qmtest
