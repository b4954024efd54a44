/*
 * Connects the tool's steps to platform::cancellation, which holds the flag and takes the signals,
 * and turns a cancel into a step's error and log line.
 */
#include "tool/cancel_flag.h"

#include <signal.h>

#include "platform/cancellation.h"
#include "tool/tool_error.h"

CancelFlag& cancel_flag = platform::cancellation::flag();

namespace {

int start_failure = 0;

}  // namespace

int start_cancellation() {
  start_failure = platform::cancellation::install({SIGHUP, SIGTERM, SIGINT, SIGQUIT});
  return start_failure;
}

int cancellation_failure() { return start_failure; }

bool cancel_pending() { return platform::cancellation::pending(); }

// The constant false lets a canceled step store its error, log it and leave in one return
// statement.
bool fail_canceled(LogScope& scope, KV::ErrorSlot error) {
  set_error(error, ToolError::user_canceled, "User canceled.");
  scope.fail("canceled");
  return false;
}
