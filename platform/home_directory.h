// The home folder of the user the program runs as.
#pragma once

#include <string>

namespace platform {

// The home folder of the effective user, from the user database (not from $HOME, which whoever
// starts the program sets); empty when the user has no entry.
std::string home_directory();

}  // namespace platform
