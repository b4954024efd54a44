// The environment a helper program starts with: the process's own, with some entries added or
// replaced.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The process's environment with `extra` entries ("NAME=value") in place of those of the same
// name, the extra ones last.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra);

// Pointers to the strings, ended by a null pointer, as exec and spawn take them; valid while
// `strings` stays unchanged.
std::vector<char*> string_pointers(std::vector<std::string>& strings);

}  // namespace platform
