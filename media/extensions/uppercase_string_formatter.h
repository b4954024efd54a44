// The formatter of a text field that takes only capitals: every edit is answered with its
// uppercase form, so the field shows capitals as the user types.
#pragma once

#include <string>
#include <string_view>

namespace KV {

// The text with each character in its uppercase form (the one-to-one Unicode mapping).
std::string uppercase_string(std::string_view text);

class UppercaseStringFormatter {
 public:
  // The value is the text itself, both ways.
  std::string string_for_object_value(const std::string& value) const { return value; }
  // Stores `text` as the value and clears the error description; always true.
  bool get_object_value(std::string& value, const std::string& text, std::string* error_description) const;
  // Clears the error description; when the uppercase form of `proposed` differs from it, puts
  // that form in its place and answers false (the edit is replaced), else true.
  bool is_partial_string_valid(std::string& proposed, std::string* error_description) const;
};

}  // namespace KV
