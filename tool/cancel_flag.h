// The cancel flag of the tool's run: set when the caller asks the tool to stop (hang-up,
// terminate, interrupt, quit) or goes away (a line for it cannot be written), never cleared.
// Every step of a command stops at its next check of the flag and fails with error 1 "User
// canceled."; the run's cleanup (unmounting what it mounted, none tried again after the signal)
// then runs within its bound from the signal, names what stays mounted, and the run ends with
// "ERROR,1,User canceled." (platform/cancellation.h: how waits and blocked calls end).
#pragma once

#include <atomic>

#include "foundation/error.h"
#include "tool/step_log.h"

using CancelFlag = std::atomic<bool>;

// The process-wide flag, false at start.
extern CancelFlag& cancel_flag;

// Blocks SIGHUP, SIGTERM, SIGINT and SIGQUIT and starts the thread that takes them (each sets
// the flag), and ignores SIGPIPE. Called first in main, before any thread exists. 0, or the errno
// of the part that the system refused (platform/cancellation.h), which is also remembered for
// cancellation_failure.
int start_cancellation();

// What start_cancellation answered; 0 before it ran. A run whose cancellation could not start
// refuses to run any command (tool/entry_point.h): a cancel would do nothing, or end the tool
// without its cleanup.
int cancellation_failure();

// Whether the step should stop now: the flag is set and the caller is not cleaning up.
bool cancel_pending();

// Error 1 "User canceled." in `error`, "failed: canceled" in the step log; false.
bool fail_canceled(LogScope& scope, KV::ErrorSlot error);
