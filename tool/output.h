// The lines through which the calling application learns the outcome: "PROGRESS" lines, a found
// path, at most one "ERROR" line as the last one on standard output. Each line is written with
// one call, so that log lines of other threads cannot split it, and flushed at once: the caller
// reads a pipe, where standard output would otherwise hold lines back until kilobytes gather.
// A line that cannot be written because the caller has gone (EPIPE) cancels the run
// (tool/cancel_flag.h).
#pragma once

#include <memory>

#include "foundation/error.h"

// One line for the caller: the formatted text (which ends with its newline), written and
// flushed.
void print_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A refused command line: "ERROR," and the formatted message, on standard output.
void print_arg_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// How many "ERROR" lines this process has printed, so that the entry point can tell whether a
// failed command has reported already (a command that refuses a missing input prints its own
// line through print_arg_error).
unsigned long error_lines_printed();

// A failed command: "ERROR,<code>,<message>" with the error's code and message as they are
// (newlines included), or a bare "ERROR" when the command left no error.
void print_command_failure(const std::shared_ptr<KV::Error>& error);
