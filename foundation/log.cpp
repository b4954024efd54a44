#include "foundation/log.h"

#include <iostream>
#include <mutex>
#include <string>

#include "foundation/stdout_writer.h"
#include "platform/child_reaper.h"

namespace KV::log {
namespace {

// "[level] message", the message's text arguments escaped (the format is the code's own), so
// that a name or a label never makes a line of its own.
std::string console_line(int level, const char* format, const format_args& args) {
  return "[" + std::to_string(level) + "] " + format_escaped(format, args);
}

class console_logger final : public logger {
 public:
  explicit console_logger(std::ostream& stream) : stream_(stream) {}

  void log(int level, const char* format, const format_args& args) override {
    const std::string text = console_line(level, format, args) + "\n";
    // Formatted apart so that threads share no stream state, then written with one call so
    // that a line is never split by another thread's output.
    std::lock_guard lock(mutex_);
    stream_.write(text.data(), static_cast<std::streamsize>(text.size()));
  }

 private:
  std::ostream& stream_;
  std::mutex mutex_;
};

class stdout_logger final : public logger {
 public:
  void log(int level, const char* format, const format_args& args) override {
    // A trace line that finds no reader does not end the run: the caller's next protocol line
    // does.
    write_stdout_line(console_line(level, format, args));
  }
};

}  // namespace

std::shared_ptr<logger> make_console_logger(std::ostream& stream) {
  // The standard streams exist from here on, even when this runs in another file's static
  // initialiser before the library's own.
  static const std::ios_base::Init streams;
  return std::make_shared<console_logger>(stream);
}

std::shared_ptr<logger> make_stdout_logger() { return std::make_shared<stdout_logger>(); }

namespace {

// A logger that exit never destroys (a union runs no destructor of its member).
union LoggerSlot {
  explicit LoggerSlot(std::shared_ptr<logger> installed = nullptr) : value(std::move(installed)) {}
  ~LoggerSlot() {}
  std::shared_ptr<logger> value;
};

// Made before ordinary static initialisers so that those may log.
__attribute__((init_priority(101))) LoggerSlot current_slot;
__attribute__((init_priority(101))) LoggerSlot default_slot(make_stdout_logger());
__attribute__((init_priority(101))) LoggerSlot error_slot(make_console_logger(std::cerr));

}  // namespace

// Bound before any code runs: only the slots' contents are made at start-up.
std::shared_ptr<logger>& current_logger = current_slot.value;
std::shared_ptr<logger>& default_logger = default_slot.value;
std::shared_ptr<logger>& error_logger = error_slot.value;

namespace {

// The platform's launchers cannot see this log: a helper program that they had to leave running
// is named through it.
void log_left_child(const std::string& line) { write(1, "%s", line); }
[[maybe_unused]] const bool left_children_logged = (platform::set_left_child_report(log_left_child), true);

}  // namespace

}  // namespace KV::log
