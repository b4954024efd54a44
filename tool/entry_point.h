// The tool's run from command line to exit status: root check, command word, options, one
// command from the table, the "ERROR" line. (main has set up the cancellation before:
// tool/cancel_flag.h.)
#pragma once

#include <span>

#include "tool/commands.h"

// Runs the command that argv names from `commands` and returns the exit status: 0 when it
// succeeded, 1 after any refusal or failure, which leaves exactly one "ERROR" line as the last
// line on standard output. After the root check, the command word and the options, a run whose
// cancellation could not start (cancellation_failure) is refused with "ERROR,Cannot take the
// termination signals: <reason>.", before any command runs. A failed run that was canceled ends
// with "ERROR,1,User canceled.", whichever step the cancel cut short. Option messages go to
// standard error.
int run_tool(int argc, const char* const* argv, std::span<const Command> commands);
