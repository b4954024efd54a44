// The cancel flag: set by the termination signals (hang-up, terminate, interrupt, quit), never
// cleared, read by a running command at its next progress report. A signal never ends the tool.
#pragma once

#include <atomic>

using CancelFlag = std::atomic<bool>;
static_assert(CancelFlag::is_always_lock_free, "the flag is set from a signal handler");

// The process-wide flag, false at start.
extern CancelFlag cancel_flag;

// The signal handler: sets cancel_flag and nothing else.
void handle_signal(int signal_number);

// Points SIGHUP, SIGTERM, SIGINT and SIGQUIT at handle_signal. False when the system refused one.
bool install_signal_handlers();
