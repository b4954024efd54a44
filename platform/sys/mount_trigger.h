// Mount triggers: folders on which something is mounted on demand when they are entered
// (automount points).
#pragma once

#include <system_error>

namespace platform::sys {

// True when path (not following a final link) is an automount point; examining it never triggers
// the mount. False with ec set when it cannot be examined.
bool is_mount_trigger(const char* path, std::error_code& ec);

}  // namespace platform::sys
