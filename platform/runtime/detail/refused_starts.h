// The starts of threads that tests have the kernel refuse (testing::refuse_starts): each step of a
// start asks here first, as a stand-in for the kernel's answer.
#pragma once

#include <string_view>
#include <system_error>

#include "platform/runtime/testing.h"

namespace platform::runtime::detail {

// The error with which `step` of starting the thread `name` is to fail; none when it may go ahead.
std::error_code refused_start(std::string_view name, testing::StartStep step);

}  // namespace platform::runtime::detail
