/*
 * Checks the text helpers against tables of inputs and expected results: replacing and trimming
 * characters, ordering names, reading numbers, wording time intervals and turning edits into
 * capitals. The timer tolerance is checked the same way. The cases are independent of each other
 * except in the localisation test, which fills a shared table and has to empty it again.
 */
#include "media/extensions/string_extensions.h"

#include <string>

#include <gtest/gtest.h>

#include "foundation/error.h"
#include "media/extensions/time_interval_text.h"
#include "media/extensions/timer_tolerance.h"
#include "media/extensions/uppercase_string_formatter.h"

namespace KV {
namespace {

TEST(StringExtensions, ReplacingRunsOfASet) {
  const CharacterSet spaces = CharacterSet::characters_in(" ");
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"a  b ", "a_b_"},
      {" a", "a"},
      {"   ", ""},
      {"", ""},
      {"ab", "ab"},
      {"a b  c", "a_b_c"},
  };
  // A run becomes one replacement, however long it is, but a run at the start is dropped: "a  b "
  // gives "a_b_", while " a" gives "a".
  for (const Case& c : cases) EXPECT_EQ(string_by_replacing_characters_in_set(c.text, spaces, "_"), c.expected) << c.text;
  EXPECT_EQ(string_by_replacing_characters_in_set("x\u00e9\u00e9y\u00e9", CharacterSet::characters_in("\u00e9"), "--"),
            "x--y--");
  EXPECT_EQ(string_by_removing_characters_in_set("d-i-s\u2013k", CharacterSet::characters_in("-\u2013")), "disk");
}

TEST(StringExtensions, Trimming) {
  struct Case {
    std::string text;
    std::string trimmed;          // white space and newlines
    std::string trimmed_in_place; // white space only
  } cases[] = {
      {"  Samsung SSD 870 \t", "Samsung SSD 870", "Samsung SSD 870"},
      {"\u00A0\u2003WD\u00A0", "WD", "WD"},
      {"\n Generic \r\n", "Generic", "\n Generic \r\n"},
      {" a\n ", "a", "a\n"},
      {"\u2028x\u2029", "x", "\u2028x\u2029"},
      {"   ", "", ""},
      {"", "", ""},
      {"in side", "in side", "in side"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(string_by_trimming_whitespace(c.text), c.trimmed) << c.text;
    std::string in_place = c.text;
    // Trimming stops at the first character that is not white space, and a newline is not: " a\n "
    // loses its outer spaces and keeps "a\n".
    trim_whitespace(in_place);
    EXPECT_EQ(in_place, c.trimmed_in_place) << c.text;
  }
}

TEST(StringExtensions, CaseInsensitiveNumericOrder) {
  struct Case {
    std::string a, b;
    // Digits compare by value, so 2 comes before 10. The 21 digits after "v" do not fit in 64 bits
    // and must still rank above 99. The sharp s matches "SS" when case is ignored, which leaves 2
    // against 10 to decide.
    int order;
  } cases[] = {
      {"disk2", "disk10", -1},
      {"disk10", "disk2", 1},
      {"file9", "File10", -1},
      {"Disk2", "disk2", -1},   // equal but for case: ordered by the characters
      {"disk02", "disk2", -1},  // equal in value: ordered by the characters
      {"disk2", "disk2", 0},
      {"\u00C4b", "\u00E4B", -1},
      {"x", "x1", -1},
      {"v123456789012345678901", "v99", 1},
      {"Stra\u00DFe 2", "STRASSE 10", -1},
      {"", "", 0},
      {"", "a", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(case_insensitive_numeric_compare(c.a, c.b), c.order) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, since a sort relies on a consistent order.
    EXPECT_EQ(case_insensitive_numeric_compare(c.b, c.a), -c.order) << c.b << " vs " << c.a;
  }
}

TEST(StringExtensions, UnsignedLongLongValueReadsLikeStrtoull) {
  struct Case {
    std::string text;
    uint64_t value;
  } cases[] = {
      {"42", 42}, {" 17 GB", 17}, {"abc", 0}, {"", 0}, {"18446744073709551616", UINT64_MAX}, {"-1", UINT64_MAX},
  };
  // Leading space is skipped and reading stops at the first character that is no digit, so " 17
  // GB" gives 17. Too large a number clamps to the maximum; "-1" reaches the same value by
  // unsigned negation.
  for (const Case& c : cases) EXPECT_EQ(unsigned_long_long_value(c.text), c.value) << c.text;
}

TEST(TimeIntervalText, ClockAndWords) {
  struct Case {
    double seconds;
    // 0 writes a clock, 1 writes words, and 2, which is neither, gives an empty text.
    int format;
    std::string expected;
  } cases[] = {
      {59.6, 0, "1:00"},
      {59.4, 0, "0:59"},
      {0, 0, "0:00"},
      {61, 0, "1:01"},
      {3600, 0, "1:00:00"},
      {3725, 0, "1:02:05"},
      {36000, 0, "10:00:00"},
      {29, 1, "A few seconds"},
      {29.9, 1, "A few seconds"},
      {30, 1, "About a minute"},
      {89, 1, "About a minute"},
      {95, 1, "About 2 minutes"},
      {150, 1, "About 3 minutes"},
      {600.9, 1, "10 minutes"},
      {630, 1, "About 11 minutes"},
      {930, 1, "15 minutes"},
      {1000, 1, "16 minutes"},
      {3599, 1, "59 minutes"},
      {3600, 1, "1 hour"},
      {5400, 1, "1 hour, 30 minutes"},
      {7230, 1, "2 hours"},
      {7290, 1, "2 hours, 2 minutes"},
      {90000, 1, "1 day"},
      {104400, 1, "1 day, 5 hours"},
      {3 * 86400 + 1800, 1, "3 days"},
      {2 * 86400 + 2 * 3600 + 1800, 1, "2 days, 3 hours"},
      {1e300, 1, "106751991167300 days, 16 hours"},
      {100, 2, ""},
  };
  for (const Case& c : cases) {
    // The clock rounds to whole seconds: 59.6 becomes 60 and shows "1:00". In words, 150 s are 2.5
    // minutes and round up to 3, but 930 s are 15.5 minutes and are cut to 15. 1e300 is held to
    // the largest signed 64-bit count of seconds, which makes the days and hours shown.
    EXPECT_EQ(string_with_time_interval(c.seconds, c.format), c.expected) << c.seconds << " format " << c.format;
  }
}

TEST(TimeIntervalText, WordsGoThroughTheLocalisation) {
  localization_table.emplace("%u minutes", "%u Minuten");
  // A translation whose directive does not fit its argument still prints the number.
  localization_table.emplace("About %u minutes", "Etwa %s Minuten");
  EXPECT_EQ(string_with_time_interval(1000, 1), "16 Minuten");
  EXPECT_EQ(string_with_time_interval(150, 1), "Etwa 3 Minuten");
  // The table is shared, so entries left in it would change the wording in later tests.
  localization_table.clear();
}

TEST(TimerTolerance, TenthOfTheIntervalUpToASecond) {
  struct Case {
    double interval, tolerance;
  } cases[] = {{30, 1.0}, {5, 0.5}, {10, 1.0}, {0.001, 0.0001}, {0.0009, 0}, {-1, 0}};
  // A tenth of 30 would be 3, held to 1. Intervals below 0.001 s, negative ones included, get no
  // tolerance.
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(default_tolerance_for_timer_interval(c.interval), c.tolerance) << c.interval;
}

TEST(UppercaseStringFormatter, EditsBecomeCapitals) {
  UppercaseStringFormatter formatter;
  struct Case {
    std::string proposed;
    bool accepted;
    std::string shown;
  } cases[] = {
      {"ABC", true, "ABC"},
      {"abc", false, "ABC"},
      {"\u00e9t\u00e9 1", false, "\u00c9T\u00c9 1"},
      {"", true, ""},
      {"12-34", true, "12-34"},
  };
  for (const Case& c : cases) {
    std::string proposed = c.proposed;
    // Starts with a text to show that the formatter clears the error, also when it turns the edit
    // down.
    std::string error = "stale";
    // False means that the text had to be changed; the corrected text is then in the same string.
    // Text without small letters passes as it is.
    EXPECT_EQ(formatter.is_partial_string_valid(proposed, &error), c.accepted) << c.proposed;
    EXPECT_EQ(proposed, c.shown) << c.proposed;
    EXPECT_EQ(error, "") << c.proposed;
  }
  std::string value;
  // Reading the value does not capitalise: that happens only while editing. The error pointer may
  // be null here.
  EXPECT_TRUE(formatter.get_object_value(value, "abc", nullptr));
  EXPECT_EQ(value, "abc");
}

}  // namespace
}  // namespace KV
