// The process ends while the media framework is busy, as the tool's does: the framework is never
// stopped, so nothing its threads use may be destroyed when main returns. A program of the tests
// (media_exit_burst_main.cpp) returns from main in the middle of a burst of device events; under
// the sanitizers a use of anything destroyed at exit shows as their report.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(MediaExit, AProcessThatEndsDuringABurstOfEventsEndsCleanly) {
  // Each run catches what its threads happened to touch while the process exited: two runs.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    qmtest::TempDir dir(qmtest::TempDir::Place::memory);
    const qmtest::CommandResult r = qmtest::run({qmtest::bin_dir() + "/media-exit-burst", dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
