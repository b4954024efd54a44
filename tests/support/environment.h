// Where tests find the built programs and the checked-in fixtures, and how they end when a
// tier's needs (root, an oracle program) are not met: skipped on a developer's machine, failed
// under continuous integration, always naming what is missing.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace qmtest {

// Folder of the checked-in fixtures (tests/fixtures).
std::string fixture_dir();
// Folder of the built executables (quillmore, its resources, test programs).
std::string bin_dir();
// The top of the source tree (for the project's own scripts).
std::string source_dir();
// The built tool's resources folder beside it (its stand-in programs, Info.plist, frameworks).
std::string tool_resource_dir();

bool running_as_root();
// True when `name` is an executable found on PATH.
bool have_program(const std::string& name);
// "the program NAME", what a test that lacks the program says it needs.
std::string program_need(const std::string& name);
// True under continuous integration (the variable CI set, as .ci/run sets it to "true"), where
// a test must not pass by doing nothing; unset, empty, "0" and "false" mean a developer's machine.
bool under_ci();

}  // namespace qmtest

// Ends the test when `met` is false, naming what it needs ("needs the program 7zz"): a skip on a
// developer's machine, a failure under continuous integration.
#define QM_REQUIRE(met, need)                                                                  \
  do {                                                                                         \
    if (!(met)) {                                                                              \
      const std::string qm_need_ = (need);                                                     \
      if (::qmtest::under_ci())                                                                \
        GTEST_FAIL() << "needs " << qm_need_ << " (a missing prerequisite fails under CI)";    \
      else                                                                                     \
        GTEST_SKIP() << "needs " << qm_need_;                                                  \
    }                                                                                          \
  } while (0)

#define QM_REQUIRE_ROOT() QM_REQUIRE(::qmtest::running_as_root(), "root")

#define QM_REQUIRE_PROGRAM(name) QM_REQUIRE(::qmtest::have_program(name), ::qmtest::program_need(name))
