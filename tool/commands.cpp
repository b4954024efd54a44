#include "tool/commands.h"

#include <vector>

#include "tool/inject_commands.h"

std::span<const Command> command_table() {
  static const std::vector<Command> table = {
      // {"name", run_name}, one row per command.
      {"inject", run_inject},
      {"inject_app_into_utilities", run_inject_app_into_utilities},
  };
  return table;
}
