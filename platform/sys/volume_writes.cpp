#include "platform/sys/volume_writes.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform::sys {

// A descriptor opened for a path only cannot sync.
int open_volume_writes(int folder) { return openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

int finish_volume_writes(int volume) { return syncfs(volume); }

}  // namespace platform::sys
