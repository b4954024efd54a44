/*
 * Formats step messages, indents them by the context's current depth and sends them to the log or,
 * while there is none, to a held list that can be written out later. Scopes move the shared indent
 * on entry and exit, so the depth follows their nesting.
 */
#include "tool/step_log.h"

#include <cstdarg>

#include "foundation/format.h"

namespace {

void print_text(LogContext* context, int level, const std::string& text) {
  std::string line = context->indent > 0 ? std::string(2 * static_cast<size_t>(context->indent), ' ') : std::string();
  line += text;
  if (context->log == nullptr) {
    // The line is kept with its indent already applied, because the context's depth may have
    // changed by the time it is written.
    context->held.emplace_back(level, std::move(line));
    return;
  }
  kvlog_write(context->log, static_cast<unsigned>(level), "%s", line.c_str());
}

void shift(LogContext* context, int by) {
  if (context != nullptr) context->indent += by;
}

}  // namespace

void LogContext::print(LogContext* context, int level, const char* format, ...) {
  if (context == nullptr || !context->takes_lines()) return;
  va_list args;
  va_start(args, format);
  std::string text = vformat_str(format, args);
  va_end(args);
  print_text(context, level, text);
}

void write_held_lines(LogContext* context) {
  for (const auto& [level, line] : context->held) kvlog_write(context->log, static_cast<unsigned>(level), "%s", line.c_str());
  context->held.clear();
  context->holding = false;
}

LogScope::LogScope(LogContext* context, const std::string& name) : context_(context), name_(name) {
  // From -1 the depth goes to 0 for the started line and then to 1, which puts two spaces before
  // the step's own lines.
  shift(context_, 1);
  LogContext::print(context_, 3, "%s started", name_.c_str());
  shift(context_, 1);
}

LogScope::~LogScope() {
  // After fail() the inner level is already given back, so just the outer one is left to undo.
  if (!done_) {
    LogContext::print(context_, 3, "%s", "completed");
    shift(context_, -1);
    done_ = true;
  }
  shift(context_, -1);
}

void LogScope::fail(const char* format, ...) {
  if (context_ != nullptr && context_->takes_lines()) {
    va_list args;
    va_start(args, format);
    std::string reason = vformat_str(format, args);
    va_end(args);
    LogContext::print(context_, 1, "failed: %s", reason.c_str());
  }
  // A second failure of the same step is logged but must not move the indent again.
  if (!done_) shift(context_, -1);
  done_ = true;
}
