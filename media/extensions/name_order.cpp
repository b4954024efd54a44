#include "media/extensions/name_order.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The end of the digit run that starts at `from`.
size_t run_end(std::string_view s, size_t from) {
  while (from < s.size() && is_digit(s[from])) ++from;
  return from;
}

// Two digit runs by value: without leading zeros, the longer is larger; equal lengths compare
// digit by digit.
std::weak_ordering compare_numbers(std::string_view a, std::string_view b) {
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

}  // namespace

std::weak_ordering KVCompareNamesNumerically(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      const size_t a_end = run_end(a, i), b_end = run_end(b, j);
      if (auto order = compare_numbers(a.substr(i, a_end - i), b.substr(j, b_end - j)); order != 0) return order;
      i = a_end;
      j = b_end;
      continue;
    }
    // A number ends the text before it, so a digit comes before any other character there:
    // "a1" before "a!", as "a" before "a!".
    if (is_digit(a[i]) != is_digit(b[j])) return is_digit(a[i]) ? std::weak_ordering::less : std::weak_ordering::greater;
    const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (ca != cb) return ca <=> cb;
    ++i;
    ++j;
  }
  return (a.size() - i) <=> (b.size() - j);
}
