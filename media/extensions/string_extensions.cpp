/*
 * Orders, filters and trims UTF-8 text by decoding it with next_character and stepping by the
 * length that reports. Ordering compares case-folded copies first and falls back to the original
 * bytes when those tie. Filtering, replacing and trimming test decoded code points but copy the
 * original bytes, so kept text is not re-encoded. Nothing is held between calls.
 */
#include "media/extensions/string_extensions.h"

#include <utf8.h>
#include <utf8proc.h>

#include <cstdlib>
#include <cstring>

namespace KV {
namespace {

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// The code points of `text` after case folding.
std::u32string case_folded(std::string_view text) {
  // One character may fold to several, as U+00DF folds to "ss", so the result can have more code
  // points than the text.
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    const Utf8Character c = next_character(text, i);
    i += c.length;
    utf8proc_int32_t folded[8];
    int options = 0;
    const utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c.code_point), folded, 8,
                                                       UTF8PROC_CASEFOLD, &options);
    // A negative count is an error and one above 8 did not fit the buffer; the character then
    // stands unfolded and still takes part in the order.
    if (n <= 0 || n > 8) {
      out += c.code_point;
      continue;
    }
    for (utf8proc_ssize_t k = 0; k < n; ++k) out += static_cast<char32_t>(folded[k]);
  }
  return out;
}

int sign(long long v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// Case-insensitive, numeric comparison without the final tie-break.
int fold_numeric_compare(const std::u32string& a, const std::u32string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_ascii_digit(a[i]) && is_ascii_digit(b[j])) {
      // Compare the runs as numbers of any length: without leading zeros, the longer is larger,
      // and runs of one length compare digit by digit.
      size_t ie = i, je = j;
      while (ie < a.size() && is_ascii_digit(a[ie])) ++ie;
      while (je < b.size() && is_ascii_digit(b[je])) ++je;
      // Both loops stop one short of the run's end, so "000" keeps a single "0". For "010" against
      // "9", two digits are left against one, so the first is larger.
      size_t is = i, js = j;
      while (is + 1 < ie && a[is] == U'0') ++is;
      while (js + 1 < je && b[js] == U'0') ++js;
      if (ie - is != je - js) return ie - is < je - js ? -1 : 1;
      // The lengths are equal here, so one bound serves both runs.
      for (; is < ie; ++is, ++js) {
        if (a[is] != b[js]) return a[is] < b[js] ? -1 : 1;
      }
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j] ? -1 : 1;
    ++i;
    ++j;
  }
  // At least one text has run out, so the one with characters left sorts later. The counts are
  // made signed first because a size_t difference would wrap.
  return sign(static_cast<long long>(a.size() - i) - static_cast<long long>(b.size() - j));
}

}  // namespace

int case_insensitive_numeric_compare(std::string_view a, std::string_view b) {
  // "Disk2" and "disk02" tie after folding; their bytes then put D (0x44) before d (0x64), giving
  // -1.
  if (const int order = fold_numeric_compare(case_folded(a), case_folded(b))) return order;
  // UTF-8 byte order is code point order.
  return sign(a.compare(b));
}

uint64_t unsigned_long_long_value(const std::string& text) {
  return std::strtoull(text.c_str(), nullptr, 10);
}

std::string string_by_removing_characters_in_set(std::string_view text, const CharacterSet& set) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const Utf8Character c = next_character(text, i);
    if (!set.contains(c.code_point)) out.append(text.substr(i, c.length));
    i += c.length;
  }
  return out;
}

std::string string_by_replacing_characters_in_set(std::string_view text, const CharacterSet& set,
                                                  std::string_view replacement) {
  std::string out;
  bool kept_text = false;
  for (size_t i = 0; i < text.size();) {
    const Utf8Character c = next_character(text, i);
    if (set.contains(c.code_point)) {
      if (kept_text) out.append(replacement);
      kept_text = false;
      // Skip the rest of the run.
      i += c.length;
      while (i < text.size()) {
        const Utf8Character next = next_character(text, i);
        if (!set.contains(next.code_point)) break;
        i += next.length;
      }
      continue;
    }
    out.append(text.substr(i, c.length));
    kept_text = true;
    i += c.length;
  }
  return out;
}

namespace {

// [first, last) of the text without leading and trailing characters of `set`.
std::string_view trimmed(std::string_view text, const CharacterSet& set) {
  size_t first = 0;
  while (first < text.size()) {
    const Utf8Character c = next_character(text, first);
    if (!set.contains(c.code_point)) break;
    first += c.length;
  }
  // last moves to the end of each kept character, so inner white space stays: " a b " gives first
  // 1 and last 4. If every character is in the set, last equals first and the view is empty.
  size_t last = first;
  for (size_t i = first; i < text.size();) {
    const Utf8Character c = next_character(text, i);
    i += c.length;
    if (!set.contains(c.code_point)) last = i;
  }
  return text.substr(first, last - first);
}

}  // namespace

std::string string_by_trimming_whitespace(std::string_view text) {
  return std::string(trimmed(text, CharacterSet::whitespace_and_newlines()));
}

// The trimmed view points into text, so a new string is built from it before text is overwritten.
void trim_whitespace(std::string& text) { text = std::string(trimmed(text, CharacterSet::whitespace())); }

std::optional<std::string> safe_file_system_representation(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || !utf8::is_valid(text.begin(), text.end())) return std::nullopt;
  return std::string(text);
}

}  // namespace KV
