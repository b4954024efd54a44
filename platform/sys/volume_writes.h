// Whether what was written to a mounted volume reached its device. A file system takes writes
// into the system's cache and writes them out later, where a failure reaches no writer. A
// descriptor of the volume that was opened before the writes hears, when it syncs the volume, of
// every write-back of the volume that failed since.
#pragma once

namespace platform::sys {

// A descriptor of the file system of the folder `folder` (an O_PATH descriptor will do), for
// `finish_volume_writes`: open it before the writes. -1 with errno.
int open_volume_writes(int folder);

// Writes out what the volume of `volume` holds for its device and waits for it (syncfs). 0, or -1
// with errno: EIO when a write-back failed since `volume` was opened.
int finish_volume_writes(int volume);

}  // namespace platform::sys
