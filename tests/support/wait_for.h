// Waiting in a test for something that another thread, a program or the kernel brings about: it
// is looked at again and again until it has happened, within a bound that only a fault reaches,
// never for a fixed while that a loaded machine may overrun.
//
//   ASSERT_TRUE(qmtest::wait_for([&] { return qmtest::path_exists(pid_file); })) << "no pid file";
#pragma once

#include <chrono>
#include <functional>

namespace qmtest {

// Long enough for any step of a test on a loaded machine under a sanitizer; short beside CTest's
// limit, so that a fault fails the test with its own message instead of a time-out.
inline constexpr std::chrono::seconds fault_bound{60};

// Looks at `happened` every millisecond until it answers true or `limit` has passed; its last
// answer.
bool wait_for(const std::function<bool()>& happened, std::chrono::milliseconds limit = fault_bound);

}  // namespace qmtest
