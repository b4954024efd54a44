// The binary diagnostic record of the buffered record logger (buffered_logger.h). A record keeps
// the format string unformatted and the raw argument values, so that writing one costs byte
// copies only; formatting is left to whatever reads the records later. All integers are
// little-endian:
//
//   offset  0  int64   time: system clock, microseconds since 1970-01-01 00:00:00 UTC
//           8  int16   facility
//          10  int16   event
//          12  uint16  length: payload bytes after the 16-byte header
//          14  uint8   level
//          15  uint8   marker 'U'
//          16          payload: the format, then each argument in call order
//
// Every payload field starts at a multiple of 8 bytes. A text (the format, a C string, an
// object's description) is its bytes up to its first NUL, a NUL, and zero bytes up to the next
// multiple of 8; a number or a pointer is 8 bytes (signed 32-bit values sign-extended, unsigned
// ones zero-extended). The kind of the argument decides the encoding, not its directive: an
// object passed for "%p" is still its description text.
//
// Sizes are 16-bit, so a record never passes 65,535 bytes. Texts that would not fit are cut
// (at a UTF-8 character boundary), in argument order: each text keeps at most the room left after
// what precedes it and 8 bytes for every argument after it, and never more than a padded size of
// 0xFFF8. Only a format that leaves no room for its arguments drops the record: the format
// cannot be cut, since its directives tell a reader how to take the payload apart.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/u8string.h"

namespace KV::log {

inline constexpr size_t record_header_size = 16;
inline constexpr size_t max_record_size = 65535;
inline constexpr size_t max_padded_text_size = 0xFFF8;
inline constexpr uint8_t record_marker = 'U';

// The room a text of `length` bytes takes: the smallest multiple of 8 that is at least length + 1.
constexpr size_t padded_text_size(size_t length) { return (length + 8) & ~size_t{7}; }

struct format_scan {
  size_t length = 0;      // bytes before the NUL
  size_t specifiers = 0;  // single percent signs ("%%" is none; a "%" at the very end is one)
};
format_scan scan_format(const char* format);

// One argument as a record stores it: a text (borrowed or owned) or 8 bytes of number.
class record_item {
 public:
  record_item() = default;
  static record_item number(uint64_t bits) {
    record_item item;
    item.bits_ = bits;
    return item;
  }
  // The text up to its first NUL, as a C string reads it; `text` must outlive the item.
  static record_item borrowed_text(std::string_view text) {
    record_item item;
    item.kind_ = kind::borrowed;
    item.borrowed_ = text.data();
    item.length_ = std::min(text.size(), text.find('\0'));
    return item;
  }
  static record_item owned_text(std::string text) {
    record_item item;
    item.kind_ = kind::owned;
    item.length_ = std::min(text.size(), text.find('\0'));
    item.owned_ = std::move(text);
    return item;
  }

  bool is_text() const { return kind_ != kind::number; }
  uint64_t bits() const { return bits_; }
  std::string_view text() const {
    return {kind_ == kind::owned ? owned_.data() : borrowed_, kind_ == kind::number ? 0 : length_};
  }
  // Shortens the text to `length` bytes (never longer than it is).
  void cut_text(size_t length) { length_ = std::min(length_, length); }
  // The bytes this item takes in a record.
  size_t encoded_size() const { return is_text() ? padded_text_size(length_) : 8; }

 private:
  enum class kind { number, borrowed, owned };
  kind kind_ = kind::number;
  uint64_t bits_ = 0;
  const char* borrowed_ = nullptr;
  size_t length_ = 0;
  std::string owned_;
};

// Cuts the texts of `items` so that the record fits (see the file comment) and returns its size
// in bytes; 0 when the record must be dropped because the format alone leaves no room.
size_t lay_out_record(size_t format_length, record_item* items, size_t count);

struct record_fields {
  int64_t time = 0;
  int16_t facility = 0;
  int16_t event = 0;
  uint8_t level = 0;
};
// Writes the record of `size` bytes (as lay_out_record answered) into `out`.
void encode_record(uint8_t* out, size_t size, const record_fields& fields, const char* format,
                   size_t format_length, const record_item* items, size_t count);

// Objects are the values that describe themselves: their description is their record text.
template <typename T>
concept described_object = requires(const T& object) { object.description(); };

inline std::string description_text(const std::string& text) { return text; }
inline std::string description_text(const korvane::u8string& text) { return text.str(); }
inline std::string description_text(const char* text) { return text != nullptr ? text : ""; }

// The text of an object for a record; empty for a null object. A shared object is held for as
// long as its description is read.
template <described_object T>
std::string object_text(const T& object) {
  return description_text(object.description());
}
template <described_object T>
std::string object_text(const T* object) {
  return object != nullptr ? object_text(*object) : std::string();
}
template <described_object T>
std::string object_text(const std::shared_ptr<T>& object) {
  const std::shared_ptr<T> held = object;
  return object_text(held.get());
}

template <typename T>
struct is_described_pointer : std::false_type {};
template <described_object T>
struct is_described_pointer<T*> : std::true_type {};
template <described_object T>
struct is_described_pointer<std::shared_ptr<T>> : std::true_type {};

// The record item of one argument. Texts: C strings (null reads as empty), std::string,
// std::string_view, korvane::u8string, and objects (by reference, pointer or shared pointer).
// Numbers: integers of up to 64 bits, enumerations, and other pointers as their address.
template <typename T>
record_item make_record_item(const T& value) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return record_item::borrowed_text(value != nullptr ? std::string_view(value) : std::string_view());
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    return record_item::borrowed_text(value);
  } else if constexpr (std::is_same_v<U, korvane::u8string>) {
    return record_item::borrowed_text(value.str());
  } else if constexpr (std::is_array_v<U> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
    return record_item::borrowed_text(std::string_view(value));
  } else if constexpr (described_object<U> || is_described_pointer<U>::value) {
    return record_item::owned_text(object_text(value));
  } else if constexpr (std::is_enum_v<U>) {
    return make_record_item(static_cast<std::underlying_type_t<U>>(value));
  } else if constexpr (std::is_same_v<U, bool>) {
    return record_item::number(value ? 1 : 0);
  } else if constexpr (std::is_integral_v<U> && sizeof(U) <= 4 && std::is_signed_v<U>) {
    return record_item::number(static_cast<uint64_t>(static_cast<int64_t>(value)));
  } else if constexpr (std::is_integral_v<U> && sizeof(U) <= 4) {
    return record_item::number(static_cast<uint64_t>(static_cast<uint32_t>(value)));
  } else if constexpr (std::is_integral_v<U> && sizeof(U) == 8) {
    return record_item::number(static_cast<uint64_t>(value));
  } else if constexpr (std::is_pointer_v<U> || std::is_null_pointer_v<U>) {
    return record_item::number(reinterpret_cast<uintptr_t>(static_cast<const volatile void*>(value)));
  } else {
    static_assert(sizeof(U) == 0, "a record argument is a text, an object, an integer or a pointer");
  }
}

}  // namespace KV::log
