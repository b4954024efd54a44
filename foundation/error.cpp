#include "foundation/error.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "foundation/escaped_text.h"
#include "foundation/stdout_writer.h"

namespace KV {
namespace {

// strerror_r comes in two forms: the XSI one returns a status and fills the buffer, the GNU one
// returns the text, which need not be in the buffer.
[[maybe_unused]] const char* strerror_text(int status, const char* buffer) { return status == 0 ? buffer : "Unknown error"; }
[[maybe_unused]] const char* strerror_text(const char* text, const char*) { return text; }

}  // namespace

Error::Error(std::string domain_, korvane::u8string message_, int64_t code_)
    : domain(std::move(domain_)), message(std::move(message_)), code(code_) {}

Error::~Error() = default;

void Error::add_user_info(const boost::any& value, const std::string& key) {
  user_info.emplace(key, value);
}

std::shared_ptr<Error> error_from_errno(int err) {
  int saved = errno;
  char buffer[100] = {};
  const char* text = strerror_text(strerror_r(err, buffer, sizeof buffer), buffer);
  auto error = std::make_shared<Error>(error_domain_system, korvane::u8string(text), err);
  errno = saved;
  return error;
}

FILE* fopen(const korvane::u8string& path, const char* mode, ErrorSlot slot) {
  // Every descriptor of the tool is close-on-exec, so that the programs it launches inherit none;
  // glibc's "e" mode flag opens the file with O_CLOEXEC.
  std::string cloexec_mode = mode;
  if (cloexec_mode.find('e') == std::string::npos) cloexec_mode += 'e';
  FILE* f = std::fopen(path.c_str(), cloexec_mode.c_str());
  if (f == nullptr && slot != nullptr) *slot = error_from_errno(errno);
  return f;
}

void print_exception(const std::exception& e, int line) {
  write_stdout_line("Exception @ " + std::to_string(line) + ": " + escaped_text(e.what()));
}

void print_unknown_exception(int line) { write_stdout_line("Unknown exception @ " + std::to_string(line)); }

korvane::u8string localize(const char* message) {
  try {
    korvane::u8string key(message);
    auto found = localization_table.find(key);
    if (found != localization_table.end()) return found->second;
  } catch (const std::exception& e) {
    print_exception(e, 45);
  } catch (...) {
  }
  return korvane::u8string(message);
}

}  // namespace KV
