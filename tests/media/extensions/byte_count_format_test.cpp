/*
 * Checks the text made from byte counts in base 1000 and base 1024, and the reading of sizes typed
 * by people. Tables of examples pin the borders between units, while a Python script and numfmt
 * give independent answers for the arithmetic. The number separators are shared by the whole
 * process, so the tests that format or parse number text hold a NumberSymbolsOverride while they
 * run. The unit names come from tables that a test can build itself, apart from the singular
 * "byte", which is looked up in localization_table.
 */
#include "media/extensions/byte_count_format.h"

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/error.h"
#include "platform/number_symbols.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/python.h"

namespace KV {
namespace {

// The formatter puts a no-break space between number and unit, which looks like a plain space in a
// failure message.
const std::string nbsp = "\u00A0";

// English separators while it lives, whatever the machine's locale, then the user's again.
class NumberSymbolsOverride {
 public:
  // The decimal separator comes first, then the grouping separator.
  explicit NumberSymbolsOverride(platform::NumberSymbols symbols = {".", ","}) {
    platform::set_number_symbols_for_testing(symbols);
  }
  // This goes back to the user's symbols, not to those of an override made earlier: when two
  // overlap, the end of either one drops both.
  ~NumberSymbolsOverride() { platform::set_number_symbols_for_testing(std::nullopt); }
};

// A value less than 1 below the next unit is rounded up into it: 999,999 is 999.999 KB, so it
// becomes 1 MB. 1,047,552 is exactly 1,023 KiB, a full 1 below 1,024, and stays. The same step
// turns 1000 into 1 KB, since the division goes on only while the value is above the base.
TEST(ByteCountFormat, ExamplesInBothBases) {
  NumberSymbolsOverride english;
  constexpr uint64_t max = UINT64_MAX;
  struct Case {
    uint64_t count;
    std::string base10;
    std::string base2;
  } cases[] = {
      {0, "0 bytes", "0 bytes"},
      {1, "1 byte", "1 byte"},
      {2, "2 bytes", "2 bytes"},
      {999, "999 bytes", "999 bytes"},
      {1000, "1 KB", "1,000 bytes"},
      {1023, "1.02 KB", "1,023 bytes"},
      {1024, "1.02 KB", "1 KiB"},
      {1500, "1.5 KB", "1.46 KiB"},
      {999'999, "1 MB", "976.56 KiB"},
      {1'047'552, "1.05 MB", "1,023 KiB"},
      {1'048'576, "1.05 MB", "1 MiB"},
      {1'500'000'000, "1.5 GB", "1.4 GiB"},
      {max, "18.45 EB", "16 EiB"},
  };
  for (const Case& c : cases) {
    // The table is written with plain spaces to stay readable. Each entry needs one, as replacing
    // at a position that was not found throws.
    const auto spaced = [](std::string text) { return text.replace(text.find(' '), 1, "\u00A0"); };
    EXPECT_EQ(human_readable_string_from_byte_count(c.count), spaced(c.base10)) << c.count;
    EXPECT_EQ(binary_human_readable_string_from_byte_count(c.count), spaced(c.base2)) << c.count;
  }
  // This variant divides by 1024 but labels with the decimal names, so 1,048,576 is a round 1 MB.
  EXPECT_EQ(si_binary_human_readable_string_from_byte_count(1'048'576), "1" + nbsp + "MB");
  EXPECT_EQ(human_readable_string_from_byte_count(1'234'567, 3), "1.235" + nbsp + "MB");
  EXPECT_EQ(human_readable_string_from_byte_count(1'234'567, 0), "1" + nbsp + "MB");
}

// The formula computed in Python over counts of every magnitude, with Python's own rounding and
// digit grouping as the oracle for the number text.
TEST(ByteCountFormat, AgreesWithThePythonFormulaOverRandomCounts) {
  NumberSymbolsOverride english;
  // The fixed seed gives the same counts in each run, so a failure can be repeated.
  std::mt19937_64 random(20240611);
  std::vector<uint64_t> counts = {999'499, 999'500, 999'994'999, 1'023'487, 1'048'575, UINT64_MAX, 1ULL << 63};
  // The random shift of 0 to 63 bits spreads the counts over all magnitudes: unshifted values
  // would nearly all be in the exabytes.
  for (int i = 0; i < 400; ++i) counts.push_back(random() >> (random() % 64));
  std::vector<std::string> records;
  for (uint64_t count : counts) {
    // The literal is split because a hex escape takes every hex digit after it: joined, the digits
    // of the base would become part of the escape.
    records.push_back(std::to_string(count) + "\x1f" "1000");
    records.push_back(std::to_string(count) + "\x1f" "1024");
  }
  const std::vector<std::string> expected = qmtest::python_lines(R"(
import math, sys
decimal = ["bytes", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB", "BB"]
binary = ["bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB", "BiB"]
for line in sys.stdin:
    count, base = (int(x) for x in line.rstrip("\n").split("\x1f"))
    v, i = float(count), 0
    while base < v:
        v /= base
        i += 1
    if base - v < 1:
        v = math.ceil(v) / base
        i += 1
    number = format(v, ",.2f").rstrip("0").rstrip(".")
    unit = "byte" if count == 1 else (decimal if base == 1000 else binary)[i]
    print(number + "\u00a0" + unit)
)",
                                                                  records);
  // Two records were sent for each count, so even positions hold the base 1000 answer and odd ones
  // the base 1024 answer.
  for (size_t i = 0; i < counts.size(); ++i) {
    EXPECT_EQ(human_readable_string_from_byte_count(counts[i]), expected[2 * i]) << counts[i];
    EXPECT_EQ(binary_human_readable_string_from_byte_count(counts[i]), expected[2 * i + 1]) << counts[i];
  }
}

TEST(ByteCountFormat, UnitNamesFollowTheLocalisation) {
  // Binary names are made from the localised ones, with a capital first letter and an "i" after
  // it: "ko" gives "Kio". The list ends at exa, yet the binary names beyond it still take the
  // French ending, as in "Zio".
  const ByteUnitTables french = make_byte_unit_tables({"octets", "ko", "Mo", "Go", "To", "Po", "Eo"});
  EXPECT_EQ(french.binary, (ByteUnitTable{"octets", "Kio", "Mio", "Gio", "Tio", "Pio", "Eio", "Zio", "Yio", "Bio"}));
  EXPECT_EQ(french.decimal[2], "Mo");
  EXPECT_EQ(french.decimal[7], "ZB") << "units past exa keep their built-in names";
  const ByteUnitTables german = make_byte_unit_tables({"Byte", "KB", "MB", "GB", "TB", "PB", "EB"});
  EXPECT_EQ(german.binary[0], "Byte");
  EXPECT_EQ(german.binary[1], "KiB");

  NumberSymbolsOverride french_numbers({",", "\u202F"});
  EXPECT_EQ(human_readable_byte_string(1536, 1024, french.binary), "1,5" + nbsp + "Kio");
  EXPECT_EQ(human_readable_byte_string(1'023'000, 1024, french.binary), "999,02" + nbsp + "Kio");
  // The table is global, so it is emptied again below, or later tests would see "octet" for a
  // count of 1.
  localization_table.emplace("byte", "octet");
  EXPECT_EQ(human_readable_byte_string(1, 1024, french.binary), "1" + nbsp + "octet");
  localization_table.clear();
}

// The table has ten units, so at most nine divisions are made: 2^20 halved nine times leaves
// 2,048. With base 1 the value never shrinks, and only the end of the table stops the loop.
TEST(ByteCountFormat, BaseTooSmallForTheTableStopsAtItsLastUnit) {
  NumberSymbolsOverride english;
  const ByteUnitTable& units = byte_unit_tables().decimal;
  EXPECT_EQ(human_readable_byte_string(1 << 20, 2, units), "2,048" + nbsp + "BB");
  EXPECT_EQ(human_readable_byte_string(1 << 20, 1, units), "1,048,576" + nbsp + "BB");
}

TEST(ByteCountFormat, ScaledValuesAndLabels) {
  struct Case {
    uint64_t count;
    double value, scale;
    const char* label;
    double binary_value;
    const char* binary_label;
  } cases[] = {
      {999, 999, 0, "bytes", 999, "bytes"},
      {1000, 1, 1, "KB", 1000, "bytes"},
      {1500, 1.5, 1, "KB", 1500.0 / 1024, "KiB"},
      {999'999, 1, 2, "MB", 999'999.0 / 1024, "KiB"},
      {1'048'576, 1.048576, 2, "MB", 1, "MiB"},
      {UINT64_MAX, 18.446744073709551615, 6, "EB", 16, "EiB"},
  };
  // The tolerance is relative to the expected value, so a row expecting 0 would demand an exact
  // match.
  for (const Case& c : cases) {
    EXPECT_NEAR(human_value(c.count), c.value, 1e-12 * c.value) << c.count;
    EXPECT_EQ(human_value_scale(c.count), c.scale) << c.count;
    EXPECT_EQ(human_readable_label(c.count), c.label) << c.count;
    EXPECT_NEAR(alternate_human_value(c.count), c.binary_value, 1e-12 * c.binary_value) << c.count;
    EXPECT_EQ(alternate_human_readable_label(c.count), c.binary_label) << c.count;
  }
  // The scale is a power of 1000: 1,500,000 divided by 1000 squared is 1.5, and divided by 1000
  // once is 1500.
  EXPECT_DOUBLE_EQ(human_value_using_scale(1'500'000, 2), 1.5);
  EXPECT_DOUBLE_EQ(human_value_using_scale(1'500'000, 1), 1500);
  EXPECT_DOUBLE_EQ(human_value_using_scale(1'500'000, 0.5), 1.5) << "below 1: as human_value";
}

// A number without a unit has to be whole, so "1.5" is refused. 9007199254740993 is 2^53 + 1,
// which a double cannot hold, so whole numbers must not pass through one. The upper limit is
// exact: 16 EiB is 2^64, one more than fits, while 15.99 EiB is taken.
TEST(ByteCountFormat, ParsesSizesTypedByPeople) {
  NumberSymbolsOverride english;
  struct Case {
    std::string text;
    bool accepted;
    uint64_t value;
  } cases[] = {
      {"1.5 GB", true, 1'500'000'000},
      {"1.5gb", true, 1'500'000'000},
      {"2 KiB", true, 2048},
      {"3 ko", true, 3000},
      {"10 M", true, 10'000'000},
      {"42", true, 42},
      {"1E3", true, 1000},
      {"1.5e3 kb", true, 1'500'000},
      {"  7 kb \n", true, 7000},
      {"1.5" + nbsp + "GB", true, 1'500'000'000},
      {"15.99 EIB", true, static_cast<uint64_t>(15.99 * 1152921504606846976.0)},
      {"18446744073709551615", true, UINT64_MAX},
      {"9007199254740993", true, 9007199254740993ULL},
      {"0.5 KiB", true, 512},
      {"1 EB", true, 1'000'000'000'000'000'000ULL},
      {"1.5", false, 0},
      {"1 KB extra", false, 0},
      {"-3 MB", false, 0},
      {"2 KMB", false, 0},
      {"16 EIB", false, 0},
      {"18446744073709551616", false, 0},
      {"1.8446744073709552E19", false, 0},
      {"", false, 0},
      {"GB", false, 0},
      {"1.5 XB", false, 0},
      {"1,5 GB", false, 0},
      {"1 G B", false, 0},
      {"1E999", false, 0},
  };
  for (const Case& c : cases) {
    // Starting from 123 shows that a refusal also writes 0 and does not leave the caller's value
    // as it was.
    uint64_t value = 123;
    EXPECT_EQ(get_byte_value_from_string(c.text, value), c.accepted) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }

  // Replaces the English symbols, although that override is still alive, up to the end of the
  // test.
  NumberSymbolsOverride french({",", "\u202F"});
  uint64_t value = 0;
  EXPECT_TRUE(get_byte_value_from_string("1,5 Go", value));
  EXPECT_EQ(value, 1'500'000'000u);
  EXPECT_FALSE(get_byte_value_from_string("1.5 GB", value)) << "the decimal separator is the user's";
}

// numfmt reads plain unit sizes independently; it rounds and spaces its own output differently, so
// only parses whose answer is whole are compared.
TEST(ByteCountFormat, PlainParsesAgreeWithNumfmt) {
  QM_REQUIRE_PROGRAM("numfmt");
  NumberSymbolsOverride english;
  struct Case {
    std::string ours;
    std::string numfmt_mode;
    std::string numfmt_text;
  } cases[] = {
      {"1.5 GB", "--from=si", "1.5G"},   {"2 KiB", "--from=iec-i", "2Ki"}, {"7 MiB", "--from=iec-i", "7Mi"},
      {"3 TB", "--from=si", "3T"},       {"0.25 PiB", "--from=iec-i", "0.25Pi"}, {"12", "--from=si", "12"},
      {"4.096 kb", "--from=si", "4.096K"}, {"7 EiB", "--from=iec-i", "7Ei"},
  };
  for (const Case& c : cases) {
    uint64_t value = 0;
    ASSERT_TRUE(get_byte_value_from_string(c.ours, value)) << c.ours;
    EXPECT_EQ(std::to_string(value), qmtest::check_output_trimmed({"numfmt", c.numfmt_mode, c.numfmt_text})) << c.ours;
  }
}

// Every call takes its own number formatter: threads asking for different fraction digits at
// once never see each other's setting.
TEST(ByteCountFormat, ThreadsWithDifferentFractionDigitsDoNotMix) {
  NumberSymbolsOverride english;
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the vector is never resized, so the counters need
  // no lock. They are compared after the join, on the test's own thread.
  std::vector<int> mismatches(4, 0);
  for (unsigned digits = 0; digits < 4; ++digits) {
    threads.emplace_back([&, digits] {
      // 1.234567 rounded to 0, 1, 2 and 3 fraction digits, indexed by the digits asked for.
      const std::string expected[] = {"1", "1.2", "1.23", "1.235"};
      for (int i = 0; i < 2000; ++i) {
        if (human_readable_string_from_byte_count(1'234'567, digits) != expected[digits] + nbsp + "MB") {
          ++mismatches[digits];
        }
      }
    });
  }
  // The join comes before `english` goes out of scope, so the separators can't change under a
  // running thread.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches, (std::vector<int>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace KV
