#include "platform/number_formatter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace platform {

std::string NumberFormatter::grouped(const std::string& digits) const {
  const size_t first = !digits.empty() && digits[0] == '-' ? 1 : 0;
  if (symbols_.grouping_separator.empty() || digits.size() - first <= 3) return digits;
  std::string out = digits.substr(0, first);
  for (size_t i = first; i < digits.size(); ++i) {
    if (i > first && (digits.size() - i) % 3 == 0) out += symbols_.grouping_separator;
    out += digits[i];
  }
  return out;
}

std::string NumberFormatter::string_from(double value) const {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-\u221E" : "\u221E";
  // A double has at most 1074 fraction digits and 309 integer digits; more fraction digits could
  // only add zeros, which are dropped anyway.
  const int digits = static_cast<int>(std::min(maximum_fraction_digits_, 1100u));
  char buffer[1500];
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  std::string text = buffer;

  std::string fraction;
  const size_t point = text.find('.');
  if (point != std::string::npos) {
    fraction = text.substr(point + 1);
    text.resize(point);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  }
  // A negative value that rounds to zero is plain zero.
  if (fraction.empty() && text == "-0") text = "0";
  std::string out = grouped(text);
  if (!fraction.empty()) out += symbols_.decimal_separator + fraction;
  return out;
}

std::string NumberFormatter::string_from(long long value) const { return grouped(std::to_string(value)); }

std::string NumberFormatter::string_from(unsigned long long value) const { return grouped(std::to_string(value)); }

}  // namespace platform
