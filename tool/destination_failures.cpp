/*
 * Turns a failed open, a failed transfer or a kept difference into two reports, the caller's error
 * and the failed log step, and returns false so that a caller can end with the call itself.
 */
#include "tool/destination_failures.h"

#include <cstring>

#include "tool/tool_error.h"

bool fail_destination_open(LogScope& scope, KV::ErrorSlot error, int cause) {
  // Both reports use this text straight away, since a later strerror call may overwrite it.
  const char* reason = std::strerror(cause);
  set_error(error, ToolError::destination_not_opened, "Failed to open disk (%s)", reason);
  scope.fail("can't open disk (%s)", reason);
  return false;
}

bool fail_destination_write(LogScope& scope, KV::ErrorSlot error, int cause) {
  const char* reason = std::strerror(cause);
  set_error(error, ToolError::destination_write_failed, "Failed to write to disk: %s", reason);
  scope.fail("disk write error: %s", reason);
  return false;
}

bool fail_kept_difference(LogScope& scope, KV::ErrorSlot error, uint64_t byte) {
  const auto at = static_cast<unsigned long long>(byte);
  set_error(error, ToolError::destination_write_failed,
            "Failed to write to disk: the drive does not keep what is written (first difference at byte %llu)", at);
  scope.fail("drive does not keep what is written (first difference at byte %llu)", at);
  return false;
}
