// The command table: the command word selects one row, whose function runs the command.
#pragma once

#include <span>

#include "foundation/error.h"
#include "tool/cancel_flag.h"
#include "tool/command_line.h"

// Runs a command with the parsed command line and the cancel flag. Returns true on success;
// on failure it may leave an error in `error` for the "ERROR" line. It prints its own result
// line, where it has one, and cleans up on every way out.
using CommandFunction = bool (*)(const CommandLine& line, const CancelFlag& cancel, KV::ErrorSlot error);

struct Command {
  const char* name;  // the command word, matched byte for byte
  CommandFunction run;
};

// The tool's commands, one row each.
std::span<const Command> command_table();
