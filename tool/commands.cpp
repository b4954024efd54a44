/*
 * Pairs each command word with its function in a table built on the first call and kept until
 * exit, so the returned span stays valid.
 */
#include "tool/commands.h"

#include <vector>

#include "tool/disk_commands.h"
#include "tool/inject_commands.h"

std::span<const Command> command_table() {
  static const std::vector<Command> table = {
      // {"name", run_name}, one row per command.
      {"clone", run_clone},
      {"inject", run_inject},
      {"find_dmg", run_find_dmg},
      {"find_dest", run_find_dest},
      {"auto_clone_inject", run_auto_clone_inject},
      {"partition_dest", run_partition_dest},
      {"inject_app_into_utilities", run_inject_app_into_utilities},
  };
  return table;
}
