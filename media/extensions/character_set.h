// Sets of Unicode characters for the string helpers, with the platform's standard sets.
#pragma once

#include <string>
#include <string_view>

namespace KV {

class CharacterSet {
 public:
  // Space separators (Unicode category Zs, the no-break space among them) and the tab.
  static CharacterSet whitespace();
  // whitespace() with the line and paragraph separators, LF, VT, FF, CR and NEL.
  static CharacterSet whitespace_and_newlines();
  // Exactly the characters of `utf8`.
  static CharacterSet characters_in(std::string_view utf8);

  bool contains(char32_t c) const;

 private:
  enum class Kind { whitespace, whitespace_and_newlines, listed };
  explicit CharacterSet(Kind kind, std::u32string listed = {}) : kind_(kind), listed_(std::move(listed)) {}

  Kind kind_;
  std::u32string listed_;
};

// Steps through UTF-8 text one character at a time. A byte that begins no valid character is a
// character of its own (U+FFFD, one byte long), so text is never lost or reordered.
struct Utf8Character {
  char32_t code_point;
  size_t length;  // bytes
};
Utf8Character next_character(std::string_view text, size_t position);

}  // namespace KV
