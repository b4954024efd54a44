#include "tool/cancel_flag.h"

#include <signal.h>

#include "platform/cancellation.h"
#include "tool/tool_error.h"

CancelFlag& cancel_flag = platform::cancellation::flag();

bool start_cancellation() { return platform::cancellation::install({SIGHUP, SIGTERM, SIGINT, SIGQUIT}); }

bool cancel_pending() { return platform::cancellation::pending(); }

bool fail_canceled(LogScope& scope, KV::ErrorSlot error) {
  set_error(error, ToolError::user_canceled, "User canceled.");
  scope.fail("canceled");
  return false;
}
