// The two flags of an HFS+ volume header that decide how it may be mounted read-write: a journaled
// volume is mounted read-write only with the "force" option (neither the kernel's driver nor the
// one behind the FUSE server replays or writes the journal), and a volume that was not cleanly
// unmounted is mounted read-only whatever is asked.
#pragma once

#include <string>

#include "platform/volumes/volume_error.h"

namespace platform::volumes {

struct hfs_plus_state {
  bool journaled = false;
  bool cleanly_unmounted = false;
};

// Reads the volume header of the HFS+ volume on `device` (inside its HFS wrapper when it has
// one). False with EINVAL when no HFS+ header is there, or the errno of a failed read.
bool read_hfs_plus_state(const std::string& device, hfs_plus_state& out, volume_error& error);

}  // namespace platform::volumes
