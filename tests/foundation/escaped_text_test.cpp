// The escape of a value that must stay inside one line. Which bytes form valid UTF-8 is checked
// against ICU, an oracle apart from the utfcpp that the code uses.
#include "foundation/escaped_text.h"

#include <unicode/utf8.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/utf8_text.h"

namespace {

using KV::escaped_text;
using KV::needs_escaping;
using qmtest::utf8;

TEST(EscapedText, EscapesWhatCouldBreakALineAndNothingElse) {
  struct Case {
    const char* name;
    std::string value;
    std::string escaped;
  } cases[] = {
      {"plain text", "Recovery HD/BaseSystem.dmg", "Recovery HD/BaseSystem.dmg"},
      {"empty", "", ""},
      {"a newline that would start a line of its own", "a\nERROR,0,forged", "a\\nERROR,0,forged"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"an escape sequence of a terminal", "\x1b[2K", "\\x1b[2K"},
      {"other control bytes, NUL included", std::string("\x00\x01\x1f", 3), "\\x00\\x01\\x1f"},
      {"delete", "a\x7f", "a\\x7f"},
      {"a backslash, so that escapes cannot be forged", "a\\nb\\x41", "a\\\\nb\\\\x41"},
      {"valid multi-byte UTF-8 as it is", utf8(U"caf\u00e9 \u20ac \U0001F600 \u0085"),
       utf8(U"caf\u00e9 \u20ac \U0001F600 \u0085")},
      {"a lone continuation byte", "a\x80z", "a\\x80z"},
      {"a lead byte without its continuation", "\xc3", "\\xc3"},
      {"a cut-off three-byte sequence, then text", "\xe2\x82z", "\\xe2\\x82z"},
      {"an overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"an overlong NUL in three bytes", "\xe0\x80\x80", "\\xe0\\x80\\x80"},
      {"an overlong four-byte form", "\xf0\x82\x82\xac", "\\xf0\\x82\\x82\\xac"},
      {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"bytes that never occur in UTF-8", "\xfe\xff", "\\xfe\\xff"},
      {"valid text right after an invalid byte", "\xff\xc3\xa9", "\\xff\xc3\xa9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escaped_text(c.value), c.escaped) << c.name;
    EXPECT_EQ(needs_escaping(c.value), c.escaped != c.value) << c.name;
  }
}

// ---- the oracle and an unescaper of the test's own ----

bool icu_valid_utf8(const std::string& text) {
  int32_t i = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::optional<std::string> unescaped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
          return std::nullopt;
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

// Random byte strings, weighted towards the bytes that matter: whatever comes in, what comes out
// is valid UTF-8 without a control byte, and it gives the value back, so that no two values are
// printed alike.
TEST(EscapedText, AnyBytesComeOutPrintableAndCanBeToldApart) {
  std::mt19937 random(20240611);
  const std::string interesting = "\n\r\t\\\x1b\x7f\x80\xbf\xc0\xc3\xa9\xe2\x82\xac\xed\xa0\xf0\x9f\x98\x80\xf4\x90\xff";
  for (int round = 0; round < 5000; ++round) {
    std::string value;
    const int length = static_cast<int>(random() % 24);
    for (int i = 0; i < length; ++i) {
      const unsigned pick = random() % 4;
      value += pick == 0 ? static_cast<char>(random() % 256)
               : pick == 1 ? static_cast<char>('a' + random() % 26)
                           : interesting[random() % interesting.size()];
    }
    const std::string escaped = escaped_text(value);
    ASSERT_TRUE(icu_valid_utf8(escaped)) << escaped;
    for (const char c : escaped) {
      const auto byte = static_cast<unsigned char>(c);
      ASSERT_TRUE(byte >= 0x20 && byte != 0x7f) << escaped;
    }
    ASSERT_EQ(unescaped(escaped), std::optional(value)) << escaped;
    // Valid text without control bytes or backslashes is kept byte for byte.
    bool plain = icu_valid_utf8(value);
    for (const char c : value) plain = plain && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f && c != '\\';
    ASSERT_EQ(escaped == value, plain) << escaped;
  }
}

}  // namespace
