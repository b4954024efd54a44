// The finishing of a freshly cloned HFS+ volume in place on its device: grown to the whole
// device, given a new identifier and the application's name, and cleared of the folder that was
// open when the image was made.
#pragma once

#include <string>

#include "foundation/error.h"
#include "tool/step_log.h"

// Finishes the unmounted volume on `destination` (a block device), opened as every device the
// tool writes is (storage/raw_disk.h: anything but a block device is refused with "Invalid
// argument", a device in use with "Device or resource busy"). A volume
// that fills the device already (to the last whole allocation block) is not resized. Once the
// edits are flushed, every range that the editor wrote is read back from the device, past every
// cache. True when every edit succeeded and the device gives it back; false with error 10 in
// `error` (a flush or close that fails is "Failed to close disk: ..."), after failing `scope`
// with "finalize"; or with error 808 when the device does not give back what was written
// ("Failed to write to disk: the drive does not keep what is written (first difference at byte
// N)", after which the volume's headers are cleared so that it passes for no volume) or a read
// of it fails. A cancel of the run stops it between two edits or two pieces of the read-back,
// with error 1 and the reason "canceled"; what was edited is flushed all the same.
// Everything is closed before it returns.
bool finish_cloned_volume(LogContext* context, LogScope& scope, const std::string& destination,
                          const std::string& volume_name, KV::ErrorSlot error);
