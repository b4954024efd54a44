/*
 * Checks printf-style formatting into a plain string and into validated UTF-8 text, including very
 * long output, empty output, composing a letter with its accent, and rejecting malformed bytes.
 */
#include "foundation/format.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(FormatStr, FormatsPrintfStyle) {
  EXPECT_EQ(format_str("%s: %d of %5.1f%%", "copy", 3, 99.44), "copy: 3 of  99.4%");
  EXPECT_EQ(format_str("%s", std::string(5000, 'a').c_str()).size(), 5000u);
}

TEST(FormatStr, NoCharactersGiveTheEmptyString) {
  EXPECT_EQ(format_str("%s", ""), "");
  EXPECT_TRUE(format_u8("%s", "").empty());
}

TEST(FormatU8, ValidatesAndNormalises) {
  EXPECT_EQ(format_u8("%s.app", "Cafe\xCC\x81").str(), "Café.app");
  EXPECT_THROW(format_u8("%s", "\xFF"), utf8::invalid_utf8);
}

}  // namespace
