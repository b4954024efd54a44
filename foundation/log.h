// Console logging: KV::log::write(level, printf-style format, arguments...). A message whose
// level is above KV::log::log_level is dropped at the call site; any other goes to
// KV::log::current_logger when one is installed, else to the console logger on standard output,
// which writes "[level] message\n" with the message's text arguments escaped
// (foundation/escaped_text.h), so that a value never breaks the line. Safe to call from any
// thread: each message is formatted on its own and reaches the stream in one piece, so lines
// never interleave.
#pragma once

#include <iosfwd>
#include <memory>

#include "foundation/log_format.h"

namespace KV::log {

class logger {
 public:
  virtual ~logger() = default;
  // Writes one message of `level`, formatted from `format` and `args` (see log_format.h).
  virtual void log(int level, const char* format, const format_args& args) = 0;
};

// Levels in use: 1 error, 2 warning, 3 information, 6 and 7 detail.
inline int log_level = 4;

// The loggers are never destroyed: threads that run until the process ends (the media
// framework's) log through them while exit runs its destructors.
// Installed before other threads log; replaces the default logger while set.
extern std::shared_ptr<logger>& current_logger;
// Console logger on standard output (make_stdout_logger).
extern std::shared_ptr<logger>& default_logger;
// Console logger on standard error.
extern std::shared_ptr<logger>& error_logger;

// A logger that writes "[" level "] " message "\n" to `stream` (which must outlive it), one
// whole line per stream write, without flushing; text arguments are escaped.
std::shared_ptr<logger> make_console_logger(std::ostream& stream);

// The same lines on standard output, through its one writer (foundation/stdout_writer.h).
std::shared_ptr<logger> make_stdout_logger();

// Logs one message; `args` are ints, unsigned and long integers, doubles, C strings or
// std::strings (log_format.h).
template <typename... Args>
inline void write(int level, const char* format, const Args&... args) {
  if (level > log_level) return;
  const format_arg list[sizeof...(Args) + 1] = {make_format_arg(args)..., format_arg{}};
  logger* target = current_logger ? current_logger.get() : default_logger.get();
  if (target != nullptr) target->log(level, format, format_args{list, static_cast<int>(sizeof...(Args))});
}

}  // namespace KV::log
