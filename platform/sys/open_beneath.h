// Opening a file named by outside input (a name read from a file on someone's drive) so that it
// cannot lead out of the folder it is meant to stay in.
#pragma once

#include <string>

namespace platform::sys {

// Opens `relative`, a path below the folder `base`, with `flags` (close-on-exec is added), and
// answers the descriptor; -1 with errno set when it cannot. No symbolic link below `base` is
// followed (ELOOP; ENOTDIR for a folder on the way), and a ".." that would climb above `base`
// is refused with EXDEV. Empty components, "." and a leading "/" are no steps, so that an
// absolute `relative` is read below `base` as well. `base` itself is opened as given.
int open_beneath(const std::string& base, const std::string& relative, int flags);

}  // namespace platform::sys
