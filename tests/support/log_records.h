// A reader of the buffered record logger's binary records, written from the record layout alone
// (16-byte little-endian header, 8-byte aligned payload fields) and independent of the code that
// writes them. Each record is formatted as a later reader would: the format's directives take
// the payload fields in turn ("%@" and "%s" a text, every other conversion 8 bytes), then go
// through the C library's printf.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qmtest {

struct LogRecord {
  int64_t time = 0;      // microseconds since 1970
  int facility = 0;
  int event = 0;
  int level = 0;
  size_t size = 0;       // bytes of the whole record
  std::string format;
  std::string text;      // the format with its arguments
};

// The records of `bytes`, back to back. A record that is malformed (a wrong marker, a length past
// the end, a field running past its payload, a payload with bytes left over) fails the current
// test, and reading stops there.
std::vector<LogRecord> decode_log_records(std::string_view bytes);

}  // namespace qmtest
