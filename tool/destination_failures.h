// How the destination's failures end a step: it cannot be opened (error 805), it refused a
// write, a flush or a read of what was written (808), or it took a write and does not give it
// back (808).
#pragma once

#include <cstdint>

#include "foundation/error.h"
#include "tool/step_log.h"

// "Failed to open disk (<the system's text for `cause`>)" in `error`, "can't open disk (...)" in
// the step log; false.
bool fail_destination_open(LogScope& scope, KV::ErrorSlot error, int cause);

// "Failed to write to disk: <the system's text for `cause`>" in `error`, "disk write error: ..."
// in the step log; false.
bool fail_destination_write(LogScope& scope, KV::ErrorSlot error, int cause);

// "Failed to write to disk: the drive does not keep what is written (first difference at byte
// <byte>)" in `error`, the same reason in the step log; false. `byte` counts from the
// destination's start.
bool fail_kept_difference(LogScope& scope, KV::ErrorSlot error, uint64_t byte);
