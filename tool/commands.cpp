#include "tool/commands.h"

#include <vector>

std::span<const Command> command_table() {
  static const std::vector<Command> table = {
      // {"name", run_name}, one row per command.
  };
  return table;
}
