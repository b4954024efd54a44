// The step-log context of one command: fresh for every command (no log file, indent -1), and
// whatever log file a step installed in it is closed when the command ends, by any way out.
#pragma once

#include "tool/step_log.h"

class CommandLogContext {
 public:
  CommandLogContext() = default;
  ~CommandLogContext() {
    kvlog_close(context_.log);
    context_.log = nullptr;
  }
  CommandLogContext(const CommandLogContext&) = delete;
  CommandLogContext& operator=(const CommandLogContext&) = delete;

  LogContext* get() { return &context_; }

 private:
  LogContext context_;
};
