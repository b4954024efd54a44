/*
 * Decides whether a code point belongs to a set: the two standard sets go by Unicode category and
 * a few fixed characters, a listed set by a search through its stored code points. characters_in
 * builds that list by calling next_character and moving on by the length it returns, which is at
 * least 1, so the loop ends on any bytes.
 */
#include "media/extensions/character_set.h"

#include <utf8proc.h>

namespace KV {
namespace {

bool is_space_separator_or_tab(char32_t c) {
  return c == U'\t' || utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ZS;
}

bool is_newline(char32_t c) {
  // The range covers LF, VT, FF and CR. These and NEL are control characters, so the category test
  // below would miss them.
  if ((c >= U'\n' && c <= U'\r') || c == U'\u0085') return true;
  const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

}  // namespace

CharacterSet CharacterSet::whitespace() { return CharacterSet(Kind::whitespace); }

CharacterSet CharacterSet::whitespace_and_newlines() { return CharacterSet(Kind::whitespace_and_newlines); }

CharacterSet CharacterSet::characters_in(std::string_view utf8) {
  std::u32string listed;
  for (size_t i = 0; i < utf8.size();) {
    const Utf8Character c = next_character(utf8, i);
    // A malformed byte is listed as U+FFFD, so the set then contains U+FFFD.
    listed += c.code_point;
    i += c.length;
  }
  return CharacterSet(Kind::listed, std::move(listed));
}

bool CharacterSet::contains(char32_t c) const {
  switch (kind_) {
    case Kind::whitespace:
      return is_space_separator_or_tab(c);
    case Kind::whitespace_and_newlines:
      return is_space_separator_or_tab(c) || is_newline(c);
    case Kind::listed:
      return listed_.find(c) != std::u32string::npos;
  }
  return false;
}

Utf8Character next_character(std::string_view text, size_t position) {
  utf8proc_int32_t code_point = 0;
  const utf8proc_ssize_t length =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + position),
                       static_cast<utf8proc_ssize_t>(text.size() - position), &code_point);
  // Zero means no bytes were left, so callers must keep position below text.size().
  if (length <= 0) return {U'\uFFFD', 1};
  return {static_cast<char32_t>(code_point), static_cast<size_t>(length)};
}

}  // namespace KV
