// The clone step: the HFS+ partition of the recovery image copied byte for byte onto a raw
// destination device.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/error.h"
#include "tool/auto_options.h"
#include "tool/step_log.h"

// The copy moves the partition in pieces of this size, a few at a time (one written while the
// next are read).
inline constexpr uint64_t kClonePieceBytes = 0x200000;

// The destination of a copy, and what the copy may do to it.
struct CloneDestination {
  // A destination as given: a block device's path (or kernel name); nothing of it may be mounted.
  CloneDestination(std::string path) : device(std::move(path)) {}

  std::string device;
  // Files that must not lie on the destination besides the image itself (the application).
  std::vector<std::string> kept;
  // Unmounts the destination's own volumes: called once every check has passed and unless the
  // run was canceled by then, right before the device is opened for writing. False ends the copy
  // with the error it stored. Without it, a mounted destination is refused.
  std::function<bool()> free;
  // Whether the copy probes the drive's real size first (tool/destination_probe.h): off when the
  // caller has probed it already.
  bool probe = true;
  // Whether the copy is read back from the device and compared with what was written. Off only
  // for the benchmark that measures what the checks cost.
  bool read_back = true;
};

// Copies the HFS+ partition of the UDIF image at `imagePath` (the single "Apple_HFS" entry of
// an Apple partition map, else the last HFS+ entry of a GPT) onto the block device of
// `destination` from its first byte, inside the step "clone", flushes it to the device and reads
// it back from there. The rest of the destination is left as it was. `progress` (may be null) is
// called at most once per second of wall time with the percentage done of the writes and the
// read-back together (the writes make the first half; at most one piece of what it counts is
// not yet on the device), and with -1.0 once the whole partition is on the device and read back;
// a false answer stops the copy with error 1, as does a cancel of the run (tool/cancel_flag.h),
// seen before each piece written or read. True when the whole partition is on the device; false
// with the error (800 to 808, or 1) in `error`. With `image_file` (an open descriptor of the
// image, as the recovery-image search hands it over), that file is read and `imagePath` only
// names it.
// Every refusal that can be known before anything of the destination is unmounted comes before
// that, and before a single byte is written: anything but a block device fails to open with 805
// "Invalid argument"; a device in use (tool/destination.h: on the system disk, used by a loop
// device or a holder, mounted apart from what `free` unmounts, holding the image or a kept file)
// with 805 "Device or resource busy"; one that cannot hold the whole partition with 806; an image
// whose master checksum does not match its tables' checksums with 800. Once the destination is
// freed and opened, the probe refuses a drive that keeps less than it claims with 806 before the
// copy writes (tool/destination_probe.h). The copy checks the checksum of every block table of
// the image that the partition holds whole, as it reads it: at the first that does not match it
// stops with 800. A read-back that finds a byte that the device does not give back as written
// fails with 808 "Failed to write to disk: the drive does not keep what is written (first
// difference at byte N)". After either, the headers of the copied volume are cleared
// (destination_writes.h), so that what was copied passes for no volume. A copy that fails
// otherwise leaves what it wrote.
bool clone_dmg(LogContext* context, const std::string& imagePath, const CloneDestination& destination,
               KV::ErrorSlot error, ProgressCallback* progress, int image_file = -1);

// The refusals of clone_dmg that come before anything of the destination is unmounted, made
// without unmounting or writing anything, inside the step "check_dest": for a caller that frees
// and probes the destination (tool/destination_probe.h) before the copy. True when clone_dmg
// would go on to free the destination; false with its error (800 to 806).
bool check_clone_destination(LogContext* context, const std::string& imagePath, const CloneDestination& destination,
                             KV::ErrorSlot error, int image_file = -1);
