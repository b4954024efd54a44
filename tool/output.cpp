#include "tool/output.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "foundation/format.h"
#include "platform/cancellation.h"

namespace {

unsigned long error_lines = 0;

// A line that cannot be written because its reader has gone (EPIPE: SIGPIPE is ignored)
// cancels the run: nobody waits for the rest.
void write_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  if (std::fflush(stdout) != 0 && errno == EPIPE) platform::cancellation::request();
}

void write_error_line(const std::string& line) {
  write_line(line);
  ++error_lines;
}

}  // namespace

void print_line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_line(vformat_str(format, args));
  va_end(args);
}

void print_arg_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = vformat_str(format, args);
  va_end(args);
  write_error_line("ERROR," + message + "\n");
}

unsigned long error_lines_printed() { return error_lines; }

void print_command_failure(const std::shared_ptr<KV::Error>& error) {
  if (!error) {
    write_error_line("ERROR\n");
    return;
  }
  write_error_line("ERROR," + std::to_string(error->code) + "," + error->message.str() + "\n");
}
