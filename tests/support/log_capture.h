// Collects what KV::log::write sends while it lives, as the console logger would print it
// ("[level] message\n" per line), for tests of code that logs. Header-only: it needs the
// foundation library, which the test support library does not link.
#pragma once

#include <sstream>
#include <string>

#include "foundation/log.h"

namespace qmtest {

class LogCapture {
 public:
  // Installs a console logger on a string; `level` replaces the threshold while it lives.
  explicit LogCapture(int level = KV::log::log_level) : saved_level_(KV::log::log_level) {
    KV::log::log_level = level;
    KV::log::current_logger = KV::log::make_console_logger(stream_);
  }
  ~LogCapture() {
    KV::log::current_logger.reset();
    KV::log::log_level = saved_level_;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return stream_.str(); }

 private:
  std::ostringstream stream_;
  int saved_level_;
};

}  // namespace qmtest
