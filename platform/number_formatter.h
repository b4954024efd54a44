// Number texts in the decimal style of the platform's number formatter: digits grouped in threes
// by the locale's separator, at most a set number of fraction digits (rounded half to even on the
// exact binary value), no trailing zeros in the fraction and no separator without a fraction:
// 1234.5 is "1,234.5" in English, 2.0 is "2", 18.4467 with two digits is "18.45".
// Integers are written exactly, never through a double.
#pragma once

#include <cstdint>
#include <string>

#include "platform/number_symbols.h"

namespace platform {

class NumberFormatter {
 public:
  explicit NumberFormatter(NumberSymbols symbols = current_number_symbols()) : symbols_(std::move(symbols)) {}

  // 3 until changed.
  void set_maximum_fraction_digits(unsigned digits) { maximum_fraction_digits_ = digits; }
  unsigned maximum_fraction_digits() const { return maximum_fraction_digits_; }

  // "NaN" for not-a-number, "∞" and "-∞" for the infinities.
  std::string string_from(double value) const;
  std::string string_from(float value) const { return string_from(static_cast<double>(value)); }
  std::string string_from(long long value) const;
  std::string string_from(unsigned long long value) const;
  std::string string_from(int value) const { return string_from(static_cast<long long>(value)); }
  std::string string_from(long value) const { return string_from(static_cast<long long>(value)); }
  std::string string_from(unsigned value) const { return string_from(static_cast<unsigned long long>(value)); }
  std::string string_from(unsigned long value) const { return string_from(static_cast<unsigned long long>(value)); }

 private:
  // `digits` (an optional '-' and decimal digits) with the grouping separator put in.
  std::string grouped(const std::string& digits) const;

  NumberSymbols symbols_;
  unsigned maximum_fraction_digits_ = 3;
};

}  // namespace platform
