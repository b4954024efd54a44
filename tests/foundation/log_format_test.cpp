/*
 * Checks a type-aware printf-style formatter that writes through a C++ stream. Where it should
 * agree with C, combinations from tables of flags, widths and precisions are formatted by both it
 * and snprintf, after a predicate has dropped those expected to differ. Fixed tables then pin down
 * its own results, mismatched argument counts and the escaping variant. A separate test gives the
 * stream unusual settings and requires them back after normal, early and throwing exits.
 */
#include "foundation/log_format.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace KV::log {
namespace {

template <typename... Args>
std::string formatted(const char* format, const Args&... args) {
  // The extra element keeps the array from having size zero when there are no arguments; the count
  // passed on leaves it out.
  const format_arg list[sizeof...(Args) + 1] = {make_format_arg(args)..., format_arg{}};
  std::ostringstream os;
  format_message(os, format, format_args{list, static_cast<int>(sizeof...(Args))});
  return os.str();
}

// --- agreement with C's printf, on a generated table ---

template <typename T>
auto c_argument(const T& value) {
  // A std::string cannot be read by printf's "%s", so its characters are passed instead. The
  // pointer stays valid because the caller's value is held by reference.
  if constexpr (std::is_same_v<T, std::string>) {
    return value.c_str();
  } else {
    return value;
  }
}

// The directive's '*' values come first, as with printf.
template <typename T>
std::string c_formatted(const std::string& format, const std::vector<int>& stars, const T& value) {
  // Large enough for the tables: 1e20 with 12 decimals takes 34 characters, plus a sign and the
  // brackets.
  char buffer[512];
  switch (stars.size()) {
    case 0: snprintf(buffer, sizeof buffer, format.c_str(), c_argument(value)); break;
    case 1: snprintf(buffer, sizeof buffer, format.c_str(), stars[0], c_argument(value)); break;
    default: snprintf(buffer, sizeof buffer, format.c_str(), stars[0], stars[1], c_argument(value)); break;
  }
  return buffer;
}

// Mirrors c_formatted with the same argument order, so a difference in the result comes from the
// formatting and not from the call.
template <typename T>
std::string part_formatted(const std::string& format, const std::vector<int>& stars, const T& value) {
  switch (stars.size()) {
    case 0: return formatted(format.c_str(), value);
    case 1: return formatted(format.c_str(), stars[0], value);
    default: return formatted(format.c_str(), stars[0], stars[1], value);
  }
}

// One way of writing a width or precision, with what it means to C. The text goes into the format
// string, and star_value is passed as an argument when from_star is set.
struct Field {
  const char* text;
  bool given;
  bool from_star;
  int star_value;  // the '*' argument
  int value;       // the digits written (precision "." is 0)
};

// Some pairs appear in both orders because the order of flags must not matter.
const char* const kFlags[] = {"", "-", "+", " ", "#", "0", "-0", "0-", "+ ", " +", "-+", "+0", "#0", "-#", " 0"};
// A width of -6 passed through '*' means left-aligned in a field of 6, hence the value 6.
const Field kWidths[] = {{"", false, false, 0, 0},   {"1", true, false, 0, 1},  {"7", true, false, 0, 7},
                         {"14", true, false, 0, 14}, {"*", true, true, 6, 6},   {"*", true, true, -6, 6}};
// Without a precision the value is C's default of 6 for floating point. A negative '*' precision
// counts as absent in C, yet given stays true, so the predicates treat it like a written one.
const Field kPrecisions[] = {{"", false, false, 0, 6},   {".", true, false, 0, 0},   {".0", true, false, 0, 0},
                             {".1", true, false, 0, 1},  {".3", true, false, 0, 3},  {".12", true, false, 0, 12},
                             {".*", true, true, 3, 3},   {".*", true, true, -2, -1}};

struct Directive {
  std::string flags;
  Field width;
  Field precision;
  std::string length;
  char conversion;
  bool has(char flag) const { return flags.find(flag) != std::string::npos; }
};

// Runs every combination of flags, width and precision for `conversions` and `lengths` over
// `values`, keeping those where `agrees` says printf and the stream mapping coincide.
template <typename T, typename Agrees>
int compare_with_c(const std::vector<T>& values, const std::vector<std::string>& lengths,
                   const std::string& conversions, Agrees agrees) {
  // Returned so that callers can check that the predicate did not filter out everything, which
  // would let the test pass without comparing.
  int compared = 0;
  for (const T& value : values)
    for (const char* flags : kFlags)
      for (const Field& width : kWidths)
        for (const Field& precision : kPrecisions)
          for (const std::string& length : lengths)
            for (char conversion : conversions) {
              Directive d{flags, width, precision, length, conversion};
              // Skipped before either formatter runs, so a directive that the predicate rejects as
              // undefined in C never reaches snprintf.
              if (!agrees(d, value)) continue;
              // Builds, for example, "<%-7.3ld>"; the brackets make leading and trailing padding
              // visible in a failure message.
              std::string format = std::string("<%") + flags + width.text + precision.text + length + conversion + ">";
              std::vector<int> stars;
              // Width before precision, the order in which both formatters take their '*'
              // arguments.
              if (width.from_star) stars.push_back(width.star_value);
              if (precision.from_star) stars.push_back(precision.star_value);
              ++compared;
              EXPECT_EQ(part_formatted(format, stars, value), c_formatted(format, stars, value))
                  << "format " << format << " value " << ::testing::PrintToString(value)
                  << (stars.empty() ? "" : " after '*' arguments") << ::testing::PrintToString(stars);
              // This also sees a failure from an earlier table in the same test, so later calls
              // then stop after a single comparison.
              if (::testing::Test::HasFailure()) return compared;  // one report is enough
            }
  return compared;
}

// Integers: the precision is a zero-filled field only without a width, counting the sign.
template <typename T>
bool integer_agrees(const Directive& d, T value) {
  const bool based = d.conversion == 'o' || d.conversion == 'x' || d.conversion == 'X';
  if (d.has('#') && !based) return false;  // undefined in C
  if (d.precision.given) {
    // Each of these differs from C: beside a width the precision is ignored, and a sign or base
    // prefix uses up part of its digits. For -7, "%.3d" gives "-07" here and "-007" in C.
    if (d.width.given || value < 0 || d.has(' ') || (d.has('#') && based)) return false;
    // C prints nothing for a zero with precision 0, while this formatter prints "0".
    if (d.precision.value == 0 && value == 0) return false;
    // C ignores '+' for unsigned conversions; here it still widens the field, so "%+.3u" of 7
    // gives "0007".
    if (d.has('+') && (based || d.conversion == 'u')) return false;
  }
  return true;
}

TEST(LogFormatAgainstPrintf, Integers) {
  const std::vector<int> ints = {0, 7, 42, -42, 255, -1, 123456, INT_MAX, INT_MIN};
  // These values fit a signed char, because the formatter does not narrow for "h" or "hh" as C
  // does.
  const std::vector<int> small_ints = {0, 7, -42, 100, -128, 127};
  const std::vector<unsigned> uints = {0u, 7u, 255u, 4000000000u, UINT_MAX};
  const std::vector<long> longs = {0L, -5L, 1234567890123L, LONG_MIN, LONG_MAX};
  const std::vector<unsigned long> ulongs = {0UL, 9UL, ULONG_MAX};
  const std::vector<long long> llongs = {-99LL, LLONG_MAX};
  const std::vector<unsigned long long> ullongs = {42ULL, ULLONG_MAX};
  int n = 0;
  // "u" is left out for signed values, since a negative int is printed with its sign here.
  n += compare_with_c(ints, {""}, "dioxX", integer_agrees<int>);
  // Hexadecimal is left out: C's "%hhx" of -42 is "d6", but without narrowing it would be
  // "ffffffd6".
  n += compare_with_c(small_ints, {"h", "hh"}, "di", integer_agrees<int>);
  n += compare_with_c(uints, {""}, "uoxX", integer_agrees<unsigned>);
  n += compare_with_c(longs, {"l", "j", "t"}, "dioxX", integer_agrees<long>);
  n += compare_with_c(ulongs, {"l", "z"}, "uoxX", integer_agrees<unsigned long>);
  n += compare_with_c(llongs, {"ll"}, "dixX", integer_agrees<long long>);
  n += compare_with_c(ullongs, {"ll"}, "uoX", integer_agrees<unsigned long long>);
  EXPECT_GT(n, 0);
}

TEST(LogFormatAgainstPrintf, Characters) {
  const std::vector<int> chars = {'A', 'z', '0', '%'};
  // Other flags and a precision have no defined meaning for "%c" in C, so just plain and
  // left-aligned forms are compared.
  int n = compare_with_c(chars, {""}, "c", [](const Directive& d, int) {
    return (d.flags.empty() || d.flags == "-") && !d.precision.given;
  });
  EXPECT_GT(n, 0);
}

TEST(LogFormatAgainstPrintf, FloatingPoint) {
  // Negative zero must keep its sign, and 1e-5 and 1e20 push "g" into exponent form at its default
  // precision.
  const std::vector<double> values = {0.0, -0.0, 1.5, -2.25, 12345.678, 1e-5, 1e20, 0.1, INFINITY, -INFINITY};
  int n = compare_with_c(values, {"", "l"}, "eEfFgG", [](const Directive& d, double value) {
    // The stream pads infinities like numbers and prints them lower-case for 'F'.
    return std::isfinite(value) || (!d.has('0') && d.conversion != 'F');
  });
  EXPECT_GT(n, 0);
}

TEST(LogFormatAgainstPrintf, Strings) {
  // A truncated string is never padded, so precision and width are compared apart.
  auto agrees = [](const Directive& d, const auto&) { return !d.has('0') && !(d.precision.given && d.width.given); };
  const std::vector<const char*> c_strings = {"", "ab", "hello world", "a+b"};
  // Texts with a '+' are included because the space flag must not change a plus sign that belongs
  // to the value.
  const std::vector<std::string> strings = {"", "xyz", "+12", std::string(40, 'q')};
  EXPECT_GT(compare_with_c(c_strings, {""}, "s", agrees), 0);
  EXPECT_GT(compare_with_c(strings, {""}, "s", agrees), 0);
}

TEST(LogFormatAgainstPrintf, Pointers) {
  // A character pointer with "%p" must print its address, not the text it points to.
  const char* text = "pointer";
  for (const char* format : {"%p", "%20p", "%-20p"}) {
    char expected[64];
    snprintf(expected, sizeof expected, format, static_cast<const void*>(text));
    EXPECT_EQ(formatted(format, text), expected) << format;
  }
}

// --- where the mapping onto the stream gives its own result ---

struct OwnCase {
  const char* name;
  std::string result;
  std::string expected;
};

TEST(LogFormat, OwnResultsWhereCDiffers) {
  const char* null_text = nullptr;
  const std::string plus = "+";
  // Some results worked out: "%#.5x" of 255 fills five places including the prefix, "0x" and then
  // "0ff". "%hd" of 65537 stays 65537, where C would narrow it to 1. "%c" of 0x141 keeps the low
  // byte 0x41, which is 'A'.
  const OwnCase cases[] = {
      {"integer precision counts the sign", formatted("%.3d", -7), "-07"},
      {"integer precision ignored beside a width", formatted("%5.3d", 7), "    7"},
      {"precision 0 still prints a zero", formatted("%.0d", 0), "0"},
      {"space and precision", formatted("% .3d", 7), " 07"},
      {"'+' widens the precision field", formatted("%+.3u", 7u), "0007"},
      {"base prefix inside the precision field", formatted("%#.5x", 255), "0x0ff"},
      {"%u of a negative int prints it signed", formatted("%u", -1), "-1"},
      {"%+u of an int shows its sign", formatted("%+u", 5), "+5"},
      {"length modifiers do not narrow", formatted("%hd", 65537), "65537"},
      {"truncated string is not padded", formatted("%8.2s", "hello"), "he"},
      {"precision of %s cuts an int", formatted("%.2s", 12345), "12"},
      {"precision of %s cuts a double", formatted("%.3s", 2.5), "2.5"},
      {"%s of an int prints the number", formatted("%s", 42), "42"},
      {"%s of a bool prints its name", formatted("%s/%s", true, false), "true/false"},
      {"%d of a bool prints its number", formatted("%d", true), "1"},
      {"%d of a string prints the string", formatted("%d", "abc"), "abc"},
      {"%x of a std::string prints the string", formatted("%x", std::string("zz")), "zz"},
      {"%c takes the low byte", formatted("%c", 0x141), "A"},
      {"null string", formatted("[%s]", null_text), "[(null)]"},
      {"null string padded", formatted("%8s", null_text), "  (null)"},
      {"null string truncated", formatted("%.3s", null_text), "(nu"},
      {"a string's '+' survives the space flag", formatted("% s", plus), "+"},
      {"'*' width from an unsigned long", formatted("%*d", 4UL, 7), "   7"},
      {"'*' width from a string is 0", formatted("%*d|", "x", 7), "7|"},
  };
  for (const OwnCase& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
}

TEST(LogFormat, ArgumentCountMismatchesAndPercentSigns) {
  // Output stops at the first directive that finds no argument, dropping the text after it.
  // Surplus arguments are appended with the last settings still in force, so "%x." with two 255s
  // gives "ff." and then "ff". A '*' uses up an argument too: in "a%*d b" the 4 becomes the width
  // and nothing is left to print.
  const OwnCase cases[] = {
      {"two directives, one argument: stops at the second", formatted("a %d b %d c", 1), "a 1 b "},
      {"no argument: text up to the first directive", formatted("x %s y"), "x "},
      {"no directive: arguments follow the text", formatted("text:", 1, "two"), "text:1two"},
      {"extra arguments keep the last directive's base", formatted("%x.", 255, 255), "ff.ff"},
      {"doubled percent", formatted("100%% of %d%%", 5), "100% of 5%"},
      {"doubled percent without arguments", formatted("50%%"), "50%"},
      {"lone percent at the end", formatted("50%"), "50"},
      {"lone percent at the end with an argument", formatted("50%", 7), "507"},
      {"unfinished directive at the end", formatted("[%-5", 42), "[42"},
      {"'*' takes the last argument", formatted("a%*d b", 4), "a"},
      {"'.*' without any argument", formatted("a%.*s b"), "a"},
      {"unknown conversion prints the argument", formatted("%y!", 3), "3!"},
      {"empty format", formatted("", 1), "1"},
      {"null format", formatted(nullptr, 1), "1"},
  };
  for (const OwnCase& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
}

// --- the stream it writes to ---

struct StreamState {
  // The settings a directive can change, compared as a whole before and after formatting.
  std::streamsize width, precision;
  std::ios_base::fmtflags flags;
  char fill;
  bool operator==(const StreamState&) const = default;
};

StreamState state_of(const std::ostream& os) { return {os.width(), os.precision(), os.flags(), os.fill()}; }

// All four values differ from those of a new stream, so code that merely reset the stream to its
// defaults would be caught. The width matters most, since ordinary output sets it back to 0.
void set_unusual_state(std::ostream& os) {
  os.width(9);
  os.precision(3);
  os.flags(std::ios_base::hex | std::ios_base::showbase | std::ios_base::left | std::ios_base::uppercase);
  os.fill('*');
}

// A stream buffer that fails once `room` characters have been written.
class FailingBuffer : public std::streambuf {
 public:
  explicit FailingBuffer(size_t room) : room_(room) {}

 protected:
  // The buffer has no storage of its own, so each character arrives here. not_eof keeps a
  // character that equals the end-of-file value from being reported as a failure.
  int_type overflow(int_type c) override {
    if (room_ == 0) throw std::runtime_error("device full");
    --room_;
    return traits_type::not_eof(c);
  }

 private:
  size_t room_;
};

TEST(LogFormat, StreamStateIsRestoredOnEveryWayOut) {
  const char* null_text = nullptr;
  // Like formatted(), but on a stream that the caller keeps, so its settings can be examined
  // afterwards.
  auto run = [](std::ostream& os, const char* format, auto... args) {
    const format_arg list[sizeof...(args) + 1] = {make_format_arg(args)..., format_arg{}};
    format_message(os, format, format_args{list, static_cast<int>(sizeof...(args))});
  };
  // The functions refer to locals of this test by reference and must run before it returns.
  const std::vector<std::pair<const char*, std::function<void(std::ostream&)>>> cases = {
      {"every directive found its argument", [&](std::ostream& os) { run(os, "%-08.3f %+d %#X", 1.5, 3, 255); }},
      {"arguments run out after a '*'", [&](std::ostream& os) { run(os, "%0*d and %d", 5); }},
      {"directives without arguments", [&](std::ostream& os) { run(os, "%5d %s"); }},
      {"unfinished directive", [&](std::ostream& os) { run(os, "%-7", 1); }},
      {"null string", [&](std::ostream& os) { run(os, "%s %d", null_text, 4); }},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    std::ostringstream os;
    set_unusual_state(os);
    const StreamState before = state_of(os);
    body(os);
    EXPECT_EQ(state_of(os), before);
    EXPECT_TRUE(os.good()) << "the stream is still usable";
    // Shows that a number can still be written after the formatting, even when it ended early.
    os << 10;
    EXPECT_TRUE(os.good());
  }

  // An exception from the stream passes through the formatting, which still restores it.
  FailingBuffer buffer(3);
  std::ostream os(&buffer);
  // Stream output catches an exception from its buffer and sets badbit; it passes the exception on
  // only if badbit is in this mask.
  os.exceptions(std::ios_base::badbit);
  set_unusual_state(os);
  const StreamState before = state_of(os);
  // The first directive needs ten characters and the buffer takes three, so the failure comes
  // while that directive is being written.
  EXPECT_THROW(run(os, "%010d and more text", 12345), std::exception);
  EXPECT_EQ(state_of(os), before);
}

// A line's values are escaped, the format's own text and numbers are not; precision and width
// apply as they do unescaped, the cut before the escape and the padding after it.
TEST(LogFormat, EscapedFormattingEscapesTextArgumentsOnly) {
  // Unescaped, the newline would let the value start a line of its own that looks like a separate
  // ERROR record.
  const std::string name = "a\nERROR,0,x";
  const char* label = "tab\there";
  struct Case {
    const char* name;
    std::string line;
    // For "[%.2s]" the cut keeps two characters, ESC and '[', and the escape then makes them five.
    // For "[%6s]" the newline becomes two characters, so four spaces are added. Swapping either
    // order would split an escape or pad to the wrong width.
    std::string expected;
  } cases[] = {
      {"a std::string and a character string", format_escaped("  item: %s (%s)", name, label),
       "  item: a\\nERROR,0,x (tab\\there)"},
      {"the format's own text is the caller's", format_escaped("one\ttwo %d", 3), "one\ttwo 3"},
      {"numbers as they are", format_escaped("PROGRESS,%.1f %d %x", -1.0, 42, 255u), "PROGRESS,-1.0 42 ff"},
      {"cut before the escape", format_escaped("[%.2s]", std::string("\x1b[2K")), "[\\x1b[]"},
      {"padded after the escape", format_escaped("[%6s]", std::string("\n")), "[    \\n]"},
      {"a character", format_escaped("[%c]", 10), "[\\n]"},
      {"the space flag", format_escaped("[% s]", std::string("\r")), "[\\r]"},
      {"arguments after the text", format_escaped("text:", std::string("\n")), "text:\\n"},
      {"invalid UTF-8", format_escaped("%s", std::string("\xff")), "\\xff"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.line, c.expected) << c.name;
  // An unmarked stream still writes values as they are.
  EXPECT_EQ(formatted("%s|%c", name, 10), "a\nERROR,0,x|\n");
}

}  // namespace
}  // namespace KV::log
