#include "tool/output.h"

#include <cerrno>
#include <string_view>

#include "foundation/escaped_text.h"
#include "foundation/stdout_writer.h"
#include "platform/cancellation.h"

namespace {

unsigned long error_lines = 0;

}  // namespace

namespace output_detail {

// A line that cannot be written because its reader has gone (EPIPE: SIGPIPE is ignored) cancels
// the run: nobody waits for the rest.
void write_line(const std::string& line) {
  if (KV::write_stdout_line(line) == EPIPE) platform::cancellation::request();
}

void write_error_line(const std::string& line) {
  write_line(line);
  ++error_lines;
}

}  // namespace output_detail

unsigned long error_lines_printed() { return error_lines; }

void print_command_failure(const std::shared_ptr<KV::Error>& error) {
  if (!error) {
    output_detail::write_error_line("ERROR");
    return;
  }
  std::string_view message = error->message.str();
  if (message.ends_with('\n')) message.remove_suffix(1);
  output_detail::write_error_line("ERROR," + std::to_string(error->code) + "," + KV::escaped_text(message));
}
