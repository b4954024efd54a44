/*
 * Checks the text that NumberFormatter gives for doubles and for integers. One table of doubles
 * runs through three formatters that differ only in their symbols, and the limit on fraction
 * digits is set anew for each value because it stays in the formatter. The integers include the
 * ends of the 64-bit types, where a detour through double would show.
 */
#include "platform/number_formatter.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(NumberFormatter, DecimalStyle) {
  // The decimal sign comes first, then the grouping sign; an empty one leaves the digits
  // ungrouped.
  NumberFormatter english(NumberSymbols{".", ","});
  NumberFormatter french(NumberSymbols{",", "\u202F"});
  NumberFormatter plain(NumberSymbols{".", ""});
  struct Case {
    double value;
    // A maximum, not a fixed width: with 2 digits, 1234.5 keeps one and 2.0 none.
    unsigned digits;
    std::string english, french, plain;
  } cases[] = {
      {1234.5, 2, "1,234.5", "1\u202F234,5", "1234.5"},
      {2.0, 2, "2", "2", "2"},
      {18.446744, 2, "18.45", "18,45", "18.45"},
      {0.125, 2, "0.12", "0,12", "0.12"},    // a tie goes to the even digit
      {0.375, 2, "0.38", "0,38", "0.38"},
      {1.005, 2, "1", "1", "1"},            // 1.005 is stored just below itself
      {999.999, 2, "1,000", "1\u202F000", "1000"},
      {1234567.891, 0, "1,234,568", "1\u202F234\u202F568", "1234568"},
      {-1234.5, 3, "-1,234.5", "-1\u202F234,5", "-1234.5"},
      {-0.001, 2, "0", "0", "0"},
      {0.1 + 0.2, 3, "0.3", "0,3", "0.3"},
  };
  for (const Case& c : cases) {
    english.set_maximum_fraction_digits(c.digits);
    french.set_maximum_fraction_digits(c.digits);
    plain.set_maximum_fraction_digits(c.digits);
    EXPECT_EQ(english.string_from(c.value), c.english) << c.value;
    EXPECT_EQ(french.string_from(c.value), c.french) << c.value;
    EXPECT_EQ(plain.string_from(c.value), c.plain) << c.value;
  }
  // A new formatter, since the loop has already set the limit of the others and they no longer
  // show the default.
  EXPECT_EQ(NumberFormatter(NumberSymbols{".", ","}).maximum_fraction_digits(), 3u);
  EXPECT_EQ(english.string_from(std::nan("")), "NaN");
  EXPECT_EQ(english.string_from(-std::numeric_limits<double>::infinity()), "-\u221E");
}

TEST(NumberFormatter, IntegersAreExact) {
  NumberFormatter english(NumberSymbols{".", ","});
  // As a double this value would round up to a number ending in 616.
  EXPECT_EQ(english.string_from(std::numeric_limits<unsigned long long>::max()), "18,446,744,073,709,551,615");
  // Its positive counterpart does not fit in a long long, so negating it in that type would
  // overflow.
  EXPECT_EQ(english.string_from(std::numeric_limits<long long>::min()), "-9,223,372,036,854,775,808");
  EXPECT_EQ(english.string_from(999), "999");
  EXPECT_EQ(english.string_from(-1000), "-1,000");
  EXPECT_EQ(english.string_from(4096u), "4,096");
}

}  // namespace
}  // namespace platform
