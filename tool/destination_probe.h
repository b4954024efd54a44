// The probe of the destination's drive before anything is copied onto it: how much of the drive
// keeps what is written (storage/drive_probe.h). A drive sold with a false capacity is refused
// here, before the copy writes: a copy that fits the drive's real part would read back true, and
// the volume's end, and everything written past the real size later, would be lost.
#pragma once

#include <string>

#include "foundation/error.h"
#include "storage/raw_disk.h"
#include "tool/step_log.h"

// Probes the drive of the destination `device`, open for reading and writing (storage/raw_disk.h:
// exclusively, so that nothing mounts it meanwhile), inside the step "probe". The caller has freed
// the destination: the probe writes over it, and puts back every byte it changed before it
// returns, whatever the way out. It writes only to the destination and reads anywhere on its
// whole disk. True when the drive keeps what is written over the whole destination (to a unit of
// the probe); false with error 806 "Invalid disk size: the drive keeps <kept> of its <size>
// bytes." (kept: where the part whose blocks read back true ends, from the disk's start; the
// destination's start when none of the destination keeps what is written), 808 for a read or
// write that failed or a block that could not be put back, 805 when the whole disk cannot be
// read, or 1 when the run was canceled (after the blocks were put back).
bool probe_destination(LogContext* context, KV::RawDisk& device, KV::ErrorSlot error);

// The same on `device` opened here (805 when it cannot be), closed before it returns.
bool probe_destination(LogContext* context, const std::string& device, KV::ErrorSlot error);
