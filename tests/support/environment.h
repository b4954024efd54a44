// Where tests find the built programs and the checked-in fixtures, and how they skip
// when a tier's needs (root, an oracle program) are not met.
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

}  // namespace qmtest

#define QM_REQUIRE_ROOT()                                              \
  do {                                                                 \
    if (!::qmtest::running_as_root()) GTEST_SKIP() << "needs root";    \
  } while (0)

#define QM_REQUIRE_PROGRAM(name)                                                   \
  do {                                                                             \
    if (!::qmtest::have_program(name)) GTEST_SKIP() << "needs the program " name; \
  } while (0)
