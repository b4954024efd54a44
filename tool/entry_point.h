// The tool's run from command line to exit status: root check, command word, options, signal
// handlers, one command from the table, the "ERROR" line.
#pragma once

#include <span>

#include "tool/commands.h"

// Runs the command that argv names from `commands` and returns the exit status: 0 when it
// succeeded, 1 after any refusal or failure, which leaves exactly one "ERROR" line as the last
// line on standard output. Option messages go to standard error.
int run_tool(int argc, const char* const* argv, std::span<const Command> commands);
