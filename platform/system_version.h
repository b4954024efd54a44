// What the system's version command answers, for the banner of the step log: the operating
// system's version and its build.
#pragma once

#include <string>

namespace platform {

// The distribution's version from os-release (VERSION_ID, else VERSION): /etc/os-release, else
// /usr/lib/os-release, or the file given (tests). "unknown" when none says.
std::string product_version(const std::string& os_release_file = "");

// The running kernel's release (uname), "unknown" when it cannot be read.
std::string build_version();

}  // namespace platform
