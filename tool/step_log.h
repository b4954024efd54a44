// The step log of the tool's commands: a trace of nested, named steps in the log file.
//
// With a context whose indent starts at -1, a step's "<name> started" line has no indent and its
// own lines, and its "completed" or "failed: <reason>" line, have two spaces; a step nested in it
// has its "started" line at four spaces and everything else at six; each scope leaves the indent
// as it found it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "foundation/kvlog.h"

// Handed by pointer to every step of a command. Without a log, nothing is written, but the
// indent still moves; a context that holds its lines keeps them until a log takes them.
struct LogContext {
  kvlog* log = nullptr;  // owned by whoever installs it, who closes it with kvlog_close
  int indent = -1;
  bool holding = false;  // without a log, the lines are kept in `held`
  std::vector<std::pair<int, std::string>> held;  // level and indented text of each line kept

  // Writes the formatted text at `level` (3 information, 2 warning, 1 failure) with two spaces
  // per indent level in front. Without a context, or a log or a holding context, the arguments
  // are not even formatted.
  static void print(LogContext* context, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Whether lines printed now are written or kept.
  bool takes_lines() const { return log != nullptr || holding; }
};

// Writes the lines that `context` held to its log, as they were printed, and holds no more.
void write_held_lines(LogContext* context);

// One named step for the lifetime of a step function: "<name> started" when made, "completed"
// when left without fail() (by any way, exceptions included).
class LogScope {
 public:
  LogScope(LogContext* context, const std::string& name);
  ~LogScope();
  LogScope(const LogScope&) = delete;
  LogScope& operator=(const LogScope&) = delete;

  // Writes "failed: <reason>" at level 1 instead of the "completed" line to come. A step that
  // fails calls set_error first, then this.
  void fail(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  LogContext* context_;
  std::string name_;
  bool done_ = false;
};

// One more level of indent for the lines written while it lives (a list's entries).
class DeeperIndent {
 public:
  explicit DeeperIndent(LogContext* context) : context_(context) {
    if (context_ != nullptr) ++context_->indent;
  }
  ~DeeperIndent() {
    if (context_ != nullptr) --context_->indent;
  }
  DeeperIndent(const DeeperIndent&) = delete;
  DeeperIndent& operator=(const DeeperIndent&) = delete;

 private:
  LogContext* context_;
};
