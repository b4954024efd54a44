// A traced scope of the media framework: an entry record when it begins and an exit record when
// it ends (facility 2, events 1 and 2, level 0, "g::%s" with the scope's name), so that a reader
// of the records can nest what happened in between. Without an installed logger it writes
// nothing.
#pragma once

#include "foundation/buffered_logger.h"

namespace KV::log {

class scope_trace {
 public:
  static constexpr int16_t facility = 2;
  static constexpr int16_t entry_event = 1;
  static constexpr int16_t exit_event = 2;

  // Writes the entry record through the installed logger. `logger` (null at every call site
  // today) is the one the exit record goes to; null means the one installed at exit. `name`
  // must outlive the scope (a string literal).
  scope_trace(buffered_logger* logger, const char* name) : logger_(logger), name_(name) {
    log_record(facility, entry_event, 0, "g::%s", name_);
  }
  ~scope_trace() {
    try {
      buffered_logger* logger = logger_ != nullptr ? logger_ : current_buffered_logger();
      if (logger != nullptr) logger->log(facility, exit_event, 0, "g::%s", name_);
    } catch (...) {
      // Leaving a scope must not fail because its diagnostic could not be written.
    }
  }
  scope_trace(const scope_trace&) = delete;
  scope_trace& operator=(const scope_trace&) = delete;

 private:
  buffered_logger* logger_;
  const char* name_;
};

}  // namespace KV::log
