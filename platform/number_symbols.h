// The user's conventions for writing numbers (decimal separator, digit grouping), which the
// platform's number formatting and scanning take from the current locale. Here they come from
// the locale the environment names (LC_ALL, LC_NUMERIC, LANG) through the C library; without one,
// or when it is not installed, from the C locale: "." and no grouping.
#pragma once

#include <optional>
#include <string>

namespace platform {

struct NumberSymbols {
  std::string decimal_separator = ".";
  std::string grouping_separator;  // between groups of three digits; empty: no grouping
  bool operator==(const NumberSymbols&) const = default;
};

// The user's symbols, read once.
NumberSymbols current_number_symbols();

// Tests: replaces what current_number_symbols answers; nothing puts the user's back.
void set_number_symbols_for_testing(std::optional<NumberSymbols> symbols);

}  // namespace platform
