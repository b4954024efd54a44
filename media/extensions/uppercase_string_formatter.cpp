/*
 * Uppercases text one character at a time and uses that to answer edits in a text field. An edit
 * that is already uppercase is accepted, and any other is overwritten with its uppercase form and
 * refused.
 */
#include "media/extensions/uppercase_string_formatter.h"

#include <utf8proc.h>

#include "media/extensions/character_set.h"

namespace KV {

std::string uppercase_string(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const Utf8Character c = next_character(text, i);
    const utf8proc_int32_t upper = utf8proc_toupper(static_cast<utf8proc_int32_t>(c.code_point));
    utf8proc_uint8_t bytes[4];
    // A byte that begins no character stays as it was.
    if (c.code_point == U'\uFFFD' || upper == static_cast<utf8proc_int32_t>(c.code_point)) {
      out.append(text.substr(i, c.length));
    } else {
      // Both arguments are evaluated before append runs, so bytes is filled by the time it is
      // read.
      out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(utf8proc_encode_char(upper, bytes)));
    }
    i += c.length;
  }
  return out;
}

bool UppercaseStringFormatter::get_object_value(std::string& value, const std::string& text,
                                                std::string* error_description) const {
  value = text;
  if (error_description != nullptr) error_description->clear();
  return true;
}

bool UppercaseStringFormatter::is_partial_string_valid(std::string& proposed, std::string* error_description) const {
  if (error_description != nullptr) error_description->clear();
  std::string upper = uppercase_string(proposed);
  // "AB" is accepted as it is; "aB" becomes "AB" in proposed and answers false.
  if (upper == proposed) return true;
  proposed = std::move(upper);
  return false;
}

}  // namespace KV
