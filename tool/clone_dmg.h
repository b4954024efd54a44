// The clone step: the HFS+ partition of the recovery image copied byte for byte onto a raw
// destination device.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/error.h"
#include "tool/auto_options.h"
#include "tool/step_log.h"

// The copy moves the partition in pieces of this size, through one buffer.
inline constexpr uint64_t kClonePieceBytes = 0x200000;

// Copies the HFS+ partition of the UDIF image at `imagePath` (the single "Apple_HFS" entry of
// an Apple partition map, else the last HFS+ entry of a GPT) onto `destination` (a device path,
// or a device name) from its first byte, inside the step "clone", and flushes it to the device.
// The rest of the destination is left as it was. `progress` (may be null) is called with the
// percentage done at most once per second of wall time (at most one piece of what it counts is
// not yet on the device), and with -1.0 once the whole partition is on the device;
// a false answer stops the copy with error 1. True when the whole partition is on the device;
// false with the error (800 to 808, or 1) in `error`. Before a single byte is written, the
// destination must be free (a device that a mounted file system lives on fails to open with 805,
// "Device or resource busy": storage/raw_disk.h) and hold the whole partition (806); a copy that
// fails later leaves what it wrote. With `image_file` (an open descriptor of the image, as the
// recovery-image search hands it over), that file is read and `imagePath` only names it.
bool clone_dmg(LogContext* context, const std::string& imagePath, const std::string& destination, KV::ErrorSlot error,
               ProgressCallback* progress, int image_file = -1);
