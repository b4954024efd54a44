// The one writer of the process's standard output, which its caller reads line by line. Every
// line printed there (the tool's lines for its caller, the console log lines, the notices of the
// step log and of caught exceptions) goes through write_stdout_line, which writes it whole: with
// its newline, in one write under one process-wide lock, so that no line of another thread
// splits it, and at once, so that a reader of a pipe gets it while the run goes on.
//
// The line is its caller's to build: its own text as it is, every value in it escaped
// (foundation/escaped_text.h), so that it stays one line.
#pragma once

#include <string_view>

namespace KV {

// 0, or the errno of the write that failed (EPIPE: the reader has gone); part of the line may have
// been written then.
int write_stdout_line(std::string_view line);

}  // namespace KV
