#include "tool/entry_point.h"

#include <unistd.h>

#include <cstring>
#include <memory>

#include "foundation/error.h"
#include "tool/cancel_flag.h"
#include "tool/command_line.h"
#include "tool/output.h"
#include "tool/tool_error.h"

namespace {

const Command* find_in(std::span<const Command> commands, std::string_view word) {
  for (const Command& command : commands) {
    if (word == command.name) return &command;
  }
  return nullptr;
}

}  // namespace

int run_tool(int argc, const char* const* argv, std::span<const Command> commands) {
  if (geteuid() != 0) {
    print_arg_error("Must be run as root.");
    return 1;
  }
  if (argc < 2) {
    print_arg_error("Invalid args.");
    return 1;
  }
  CommandLine line;
  if (!parse_command_line(argc, argv, line)) {
    print_arg_error("Option parser error.");
    return 1;
  }
  if (const int failure = cancellation_failure(); failure != 0) {
    print_arg_error("Cannot take the termination signals: %s.", std::strerror(failure));
    return 1;
  }

  const Command* command = find_in(commands, line.command);
  if (command == nullptr) {
    print_arg_error("Unknown command \"%s\".", line.command);
    return 1;
  }
  std::shared_ptr<KV::Error> error;
  const unsigned long error_lines_before = error_lines_printed();
  bool succeeded = false;
  try {
    succeeded = command->run(line, cancel_flag, &error);
  } catch (...) {
    print_arg_error("Unknown exception thrown.");
    return 1;
  }
  // Read whatever the result: a cancel that came is seen, and blocked calls are interrupted no
  // more (platform/cancellation.h).
  const bool canceled = cancel_pending();
  if (succeeded) return 0;
  // A command that refused its input has printed its one "ERROR" line already. A canceled run
  // fails with whatever step the cancel cut short: the caller learns that it was canceled.
  if (canceled) set_error(&error, ToolError::user_canceled, "User canceled.");
  if (error_lines_printed() == error_lines_before) print_command_failure(error);
  return 1;
}
