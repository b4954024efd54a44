/*
 * Turns a failure that GoogleTest has already recorded into an exception naming the step.
 */
#include "tests/support/fixture_failure.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace qmtest {

void throw_on_reported_failure(const std::string& step) {
  if (testing::Test::HasFailure()) throw std::runtime_error(step + " failed (see the failure reported above)");
}

}  // namespace qmtest
