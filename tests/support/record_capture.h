// Installs a buffered record logger that keeps its records in memory, for tests of code whose
// diagnostics are otherwise invisible (nothing installs a record logger in the tool), and puts
// back whatever was installed before (normally none) when it goes. Header-only: it needs the
// foundation library, which the test support library does not link.
//
//   qmtest::RecordCapture capture;
//   ...code that writes records...
//   EXPECT_EQ(capture.texts(), (std::vector<std::string>{"disk2 probe (7)"}));
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/buffered_logger.h"
#include "tests/support/log_records.h"

namespace qmtest {

class RecordCapture {
 public:
  // Records every level up to `threshold`. The flusher thread is never involved: records stay in
  // the buffers (8 MiB between two reads; more are dropped, as a real logger would) until read.
  explicit RecordCapture(uint8_t threshold = 7) {
    KV::log::buffered_logger_settings settings;
    settings.capacity = 4 << 20;
    settings.high_water = settings.capacity;
    settings.threshold = threshold;
    settings.wake = [] {};
    logger_ = std::make_shared<KV::log::buffered_logger>(std::make_unique<std::stringstream>(), settings);
    previous_ = KV::log::install_buffered_logger(logger_);
  }
  ~RecordCapture() { KV::log::install_buffered_logger(previous_); }
  RecordCapture(const RecordCapture&) = delete;
  RecordCapture& operator=(const RecordCapture&) = delete;

  // Every record written since the capture began, in order (facility, event, level, the format
  // and the formatted text).
  std::vector<LogRecord> records() const { return decode_log_records(bytes()); }
  // The formatted texts of records().
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const LogRecord& record : records()) out.push_back(record.text);
    return out;
  }
  // The raw bytes written so far.
  std::string bytes() const {
    std::string out;
    logger_->flush_and_read([&](std::iostream& stream) { out = static_cast<std::stringstream&>(stream).str(); });
    return out;
  }

 private:
  std::shared_ptr<KV::log::buffered_logger> logger_;
  std::shared_ptr<KV::log::buffered_logger> previous_;
};

}  // namespace qmtest
