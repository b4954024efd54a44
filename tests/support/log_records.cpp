/*
 * Walks a byte buffer record by record and rebuilds the message each one stands for.
 * decode_log_records checks the 16-byte header, then gives the payload to a PayloadReader, whose
 * first field is the format string. format_record goes through that format and pulls one further
 * field per directive from the same reader, so the read position they share ties arguments to
 * directives. The first malformed record adds a test failure and ends the walk; records decoded
 * before it are still returned.
 */
#include "tests/support/log_records.h"

#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

namespace qmtest {
namespace {

// Starts at the highest byte and shifts down, so bytes 34 12 give 0x1234 whatever the host's byte
// order.
uint64_t le(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Reads the payload's fields in turn; false once a field runs past the end.
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view payload) : payload_(payload) {}

  bool text(std::string& out) {
    const size_t nul = payload_.find('\0', pos_);
    if (nul == std::string_view::npos) return false;
    out.assign(payload_.substr(pos_, nul - pos_));
    // Length plus terminator, rounded up to 8: a 7-character text takes 8 bytes, an 8-character
    // one 16. The padding must be all zero, and pos_ moves only once that holds.
    const size_t padded = (nul - pos_ + 8) & ~size_t{7};
    if (pos_ + padded > payload_.size()) return false;
    for (size_t i = nul; i < pos_ + padded; ++i) {
      if (payload_[i] != '\0') return false;
    }
    pos_ += padded;
    return true;
  }
  bool number(uint64_t& out) {
    if (pos_ + 8 > payload_.size()) return false;
    out = le(reinterpret_cast<const unsigned char*>(payload_.data() + pos_), 8);
    pos_ += 8;
    return true;
  }
  bool at_end() const { return pos_ == payload_.size(); }

 private:
  std::string_view payload_;
  size_t pos_ = 0;
};

template <typename T>
std::string print(const std::string& directive, T value) {
  // The first call only measures; the second writes into a buffer with one extra byte for the
  // terminator, which the resize then drops.
  const int length = std::snprintf(nullptr, 0, directive.c_str(), value);
  if (length <= 0) return "";
  std::string out(static_cast<size_t>(length) + 1, '\0');
  std::snprintf(out.data(), out.size(), directive.c_str(), value);
  out.resize(static_cast<size_t>(length));
  return out;
}

// The format with its arguments taken from the payload; false when the payload does not match.
bool format_record(const std::string& format, PayloadReader& payload, std::string& out) {
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < format.size() && std::strchr("-+ #0123456789.", format[j]) != nullptr) ++j;
    // Keeps the percent sign, flags, width and precision but not the length modifiers, since the
    // value's type here is chosen by wide: "%-8qx" becomes "%-8" and is printed with "%-8llx".
    const std::string flags = format.substr(i, j - i);
    bool wide = false;
    while (j < format.size() && std::strchr("hlqLjzt", format[j]) != nullptr) {
      if (std::strchr("lqLjzt", format[j]) != nullptr) wide = true;
      ++j;
    }
    const char conversion = j < format.size() ? format[j] : '\0';
    i = j;
    if (conversion == '@' || conversion == 's') {
      std::string text;
      if (!payload.text(text)) return false;
      out += print(flags + "s", text.c_str());
      continue;
    }
    uint64_t bits = 0;
    if (!payload.number(bits)) return false;
    switch (conversion) {
      case 'd':
      case 'i':
        // Without a wide modifier only the low 32 bits count, so a field of 0xFFFFFFFF prints as
        // -1.
        out += wide ? print(flags + "lld", static_cast<long long>(bits))
                    : print(flags + "d", static_cast<int>(static_cast<int32_t>(bits)));
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        out += wide ? print(flags + "ll" + conversion, static_cast<unsigned long long>(bits))
                    : print(flags + conversion, static_cast<unsigned>(bits));
        break;
      case 'c':
        out += print(flags + "c", static_cast<int>(bits));
        break;
      default:  // "%p", and anything else as an address
        out += print("0x%llx", static_cast<unsigned long long>(bits));
        break;
    }
  }
  return true;
}

}  // namespace

std::vector<LogRecord> decode_log_records(std::string_view bytes) {
  std::vector<LogRecord> records;
  size_t pos = 0;
  while (pos < bytes.size()) {
    const auto* h = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
    if (bytes.size() - pos < 16) {
      ADD_FAILURE() << "a record header is cut at byte " << pos;
      break;
    }
    LogRecord record;
    record.time = static_cast<int64_t>(le(h, 8));
    record.facility = static_cast<int16_t>(le(h + 8, 2));
    record.event = static_cast<int16_t>(le(h + 10, 2));
    const size_t length = le(h + 12, 2);
    record.level = h[14];
    record.size = 16 + length;
    if (h[15] != 'U') {
      ADD_FAILURE() << "no record marker at byte " << pos + 15;
      break;
    }
    // Must come before the substr below, which would silently shorten a payload that runs past the
    // buffer.
    if (bytes.size() - pos < record.size) {
      ADD_FAILURE() << "the record at byte " << pos << " runs past the end";
      break;
    }
    PayloadReader payload(bytes.substr(pos + 16, length));
    // The order matters: the format is the first field, its arguments follow, and only then can
    // leftover bytes be told.
    if (!payload.text(record.format) || !format_record(record.format, payload, record.text) ||
        !payload.at_end()) {
      ADD_FAILURE() << "the payload of the record at byte " << pos << " does not match its format \""
                    << record.format << "\"";
      break;
    }
    records.push_back(std::move(record));
    pos += 16 + length;
  }
  return records;
}

}  // namespace qmtest
