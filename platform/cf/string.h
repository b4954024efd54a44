// Immutable Unicode strings of the platform's value layer. A string holds UTF-16 code units, as
// the platform's strings do (so it may hold an unpaired surrogate, which no UTF-8 form has); one
// made from UTF-8 also keeps those bytes and lends them out without a copy.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/cf/object.h"

namespace platform::cf {

enum class Encoding {
  utf8,
  utf16le,
  utf16be,
};

class String final : public Object {
 public:
  // A new string from `length` bytes in `encoding`; null when the bytes are not valid UTF-8 or
  // are an odd number of UTF-16 bytes. UTF-16 bytes may start with a byte-order mark, which
  // decides their order and is not part of the text.
  static String* create_with_bytes(const void* bytes, size_t length, Encoding encoding);
  // A new string from NUL-terminated UTF-8; null when it is not valid.
  static String* create_with_cstring(const char* text);

  Kind kind() const override { return Kind::string; }

  // The number of UTF-16 code units.
  size_t length() const { return units_.size(); }
  const std::u16string& units() const { return units_; }

  // The NUL-terminated text in `encoding` without a copy, when the string keeps it in that form
  // (only UTF-8, and only for a string made from UTF-8); null otherwise.
  const char* cstring_pointer(Encoding encoding) const;
  // Writes the NUL-terminated UTF-8 text into `buffer`; false (buffer contents unspecified) when
  // `encoding` is not UTF-8, the text holds an unpaired surrogate, or it does not fit in `size`.
  bool get_cstring(char* buffer, size_t size, Encoding encoding) const;
  // The UTF-8 text as a C string reads it (up to a first NUL); nothing when the text holds an
  // unpaired surrogate.
  std::optional<std::string> utf8_cstring() const;

  // The most bytes that `length` code units can take in `encoding` (the terminator not counted);
  // -1 when that number does not fit in a long.
  static long maximum_size_for_encoding(long length, Encoding encoding);

 private:
  String() = default;
  ~String() override = default;
  // The whole text in UTF-8 into `text`; false for an unpaired surrogate.
  bool to_utf8(std::string& text) const;

  std::u16string units_;
  std::string utf8_;    // the bytes the string was made from, when they were UTF-8
  bool has_utf8_ = false;
};

}  // namespace platform::cf
