/*
 * Decodes the input into UTF-16 units once, at creation; input that fails a check yields null and
 * the half-made object is released. The units are present in every string, while the UTF-8 bytes
 * are an extra that only strings made from UTF-8 carry. The reads that copy UTF-8 out share one
 * conversion, which prefers the kept bytes and encodes the units otherwise.
 */
#include "platform/cf/string.h"

#include <cstring>
#include <iterator>
#include <limits>

#include <utf8.h>

namespace platform::cf {

String* String::create_with_bytes(const void* bytes, size_t length, Encoding encoding) {
  const auto* data = static_cast<const unsigned char*>(bytes);
  if (data == nullptr && length != 0) return nullptr;
  auto* s = new String();
  if (encoding == Encoding::utf8) {
    const char* first = reinterpret_cast<const char*>(data);
    // Checked first because utf8to16 throws on malformed input, which would leave the new object
    // unreleased.
    if (!utf8::is_valid(first, first + length)) {
      release(s);
      return nullptr;
    }
    s->utf8_.assign(first, length);
    s->has_utf8_ = true;
    utf8::utf8to16(first, first + length, std::back_inserter(s->units_));
    return s;
  }
  if (length % 2 != 0) {
    release(s);
    return nullptr;
  }
  bool big_endian = encoding == Encoding::utf16be;
  size_t start = 0;
  // A mark overrides the requested encoding: FF FE 41 00 reads as "A" even when utf16be was asked
  // for.
  if (length >= 2 && ((data[0] == 0xFE && data[1] == 0xFF) || (data[0] == 0xFF && data[1] == 0xFE))) {
    big_endian = data[0] == 0xFE;
    start = 2;
  }
  for (size_t i = start; i < length; i += 2) {
    unsigned high = big_endian ? data[i] : data[i + 1];
    unsigned low = big_endian ? data[i + 1] : data[i];
    s->units_.push_back(static_cast<char16_t>(high << 8 | low));
  }
  return s;
}

String* String::create_with_cstring(const char* text) {
  return text == nullptr ? nullptr : create_with_bytes(text, std::strlen(text), Encoding::utf8);
}

const char* String::cstring_pointer(Encoding encoding) const {
  return encoding == Encoding::utf8 && has_utf8_ ? utf8_.c_str() : nullptr;
}

bool String::to_utf8(std::string& text) const {
  if (has_utf8_) {
    text = utf8_;
    return true;
  }
  try {
    utf8::utf16to8(units_.begin(), units_.end(), std::back_inserter(text));
  } catch (const utf8::exception&) {
    // The units converted before the bad one may already be in `text`, so callers must not use it
    // after false.
    return false;  // an unpaired surrogate has no UTF-8 form
  }
  return true;
}

bool String::get_cstring(char* buffer, size_t size, Encoding encoding) const {
  if (encoding != Encoding::utf8 || buffer == nullptr || size == 0) return false;
  std::string text;
  // A text as long as the buffer is refused, since the terminator needs a byte: "abc" needs a size
  // of 4.
  if (!to_utf8(text) || text.size() >= size) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return true;
}

std::optional<std::string> String::utf8_cstring() const {
  std::string text;
  if (!to_utf8(text)) return std::nullopt;
  // Cuts at an embedded NUL, which the kept bytes may contain.
  text.resize(std::strlen(text.c_str()));
  return text;
}

long String::maximum_size_for_encoding(long length, Encoding encoding) {
  // A UTF-16 code unit takes at most three UTF-8 bytes (a surrogate pair, two units, takes four).
  const long per_unit = encoding == Encoding::utf8 ? 3 : 2;
  // Dividing the limit avoids the overflow that multiplying first could cause.
  if (length < 0 || length > std::numeric_limits<long>::max() / per_unit) return -1;
  return length * per_unit;
}

}  // namespace platform::cf
