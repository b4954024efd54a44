// The lines through which the calling application learns the outcome: "PROGRESS" lines, a found
// path, at most one "ERROR" line as the last one on standard output. Each is written whole
// through the one writer of standard output (foundation/stdout_writer.h), at once: the caller
// reads a pipe and takes every line that begins with "ERROR," or "PROGRESS," as the tool's. So
// every value in a line (a path, a name, another program's output, a system's error text) is
// escaped (foundation/escaped_text.h) and never makes a line of its own: a format's own text is
// the tool's, each text argument a value. A line that cannot be written because the caller has
// gone (EPIPE) cancels the run (tool/cancel_flag.h).
#pragma once

#include <memory>
#include <string>

#include "foundation/error.h"
#include "foundation/log_format.h"

namespace output_detail {
void write_line(const std::string& line);
void write_error_line(const std::string& line);
}  // namespace output_detail

// One line for the caller: `format` (without a newline) filled with `args` (the argument types of
// foundation/log_format.h), text arguments escaped.
template <typename... Args>
void print_line(const char* format, const Args&... args) {
  output_detail::write_line(KV::log::format_escaped(format, args...));
}

// A refused command line: "ERROR," and the formatted message, text arguments escaped.
template <typename... Args>
void print_arg_error(const char* format, const Args&... args) {
  output_detail::write_error_line("ERROR," + KV::log::format_escaped(format, args...));
}

// How many "ERROR" lines this process has printed, so that the entry point can tell whether a
// failed command has reported already (a command that refuses a missing input prints its own
// line through print_arg_error).
unsigned long error_lines_printed();

// A failed command: "ERROR,<code>,<message>" with the error's code and its message escaped, one
// trailing newline of the message left out (messages that quote another program's output end with
// one), or a bare "ERROR" when the command left no error.
void print_command_failure(const std::shared_ptr<KV::Error>& error);
