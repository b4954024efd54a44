/*
 * Checks the HFS+ name functions in three ways. The folding of each 16-bit unit is compared with a
 * value worked out from ICU's character data, so the expectation doesn't come from the tested
 * code. Conversion to stored names and the order of names are then checked on tables of cases,
 * where zero or NUL results of the folding show up as ignored or last-sorting characters.
 */
#include "programs/hfsplus_format/hfsplus_unicode.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>

#include <gtest/gtest.h>

namespace {

using hfsplus::compare_names;
using hfsplus::fold_case;
using hfsplus::to_hfs_name;

// ICU reports the version in which a character was first assigned, so 1.x, 2.0 and 2.1 pass. The
// euro sign, new in 2.1, counts as assigned, while U+0220 from 3.2 doesn't.
bool assigned_by_2_1(UChar32 c) {
  UVersionInfo v;
  u_charAge(c, v);
  return u_charType(c) != U_UNASSIGNED && (v[0] == 1 || (v[0] == 2 && v[1] <= 1));
}

// The folding rule of the case-insensitive order, from ICU's character data restricted to what
// Unicode 2.1 had: letters (Lu, Lt, Nl) without a canonical decomposition fold to their lower
// case; Georgian capitals fold to the letters they mapped to then (later versions moved them).
uint16_t expected_fold(UChar32 c, const UNormalizer2* nfd) {
  // The highest value makes NUL sort last; the zero returned below marks characters that the
  // comparison skips.
  if (c == 0) return 0xFFFF;
  if ((c >= 0x200C && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x206A && c <= 0x206F) || c == 0xFEFF)
    return 0;
  if (!assigned_by_2_1(c)) return static_cast<uint16_t>(c);
  UChar buf[8];
  UErrorCode e = U_ZERO_ERROR;
  // A positive length means that a canonical decomposition exists. U+00C9 is returned unchanged
  // for that reason: stored names hold it as a letter and a mark.
  if (unorm2_getRawDecomposition(nfd, c, buf, 8, &e) > 0) return static_cast<uint16_t>(c);
  int8_t type = u_charType(c);
  if (type != U_UPPERCASE_LETTER && type != U_TITLECASE_LETTER && type != U_LETTER_NUMBER)
    return static_cast<uint16_t>(c);
  // Today's data maps U+10A0 to U+2D00, which came after 2.1, so u_tolower would leave these
  // letters unfolded. The fixed distance gives U+10D0 instead.
  UChar32 lower = c >= 0x10A0 && c <= 0x10C5 ? 0x10D0 + (c - 0x10A0) : u_tolower(c);
  return assigned_by_2_1(lower) ? static_cast<uint16_t>(lower) : static_cast<uint16_t>(c);
}

TEST(HfsUnicode, FoldTableMatchesTheUnicodeDerivationForEveryUnit) {
  UErrorCode e = U_ZERO_ERROR;
  const UNormalizer2* nfd = unorm2_getNFDInstance(&e);
  ASSERT_TRUE(U_SUCCESS(e));
  int differences = 0;
  for (UChar32 c = 0; c < 0x10000; ++c) {
    // Surrogates are no characters of their own and must fold to themselves.
    if (c >= 0xD800 && c <= 0xDFFF) {
      EXPECT_EQ(fold_case(static_cast<uint16_t>(c)), c);
      continue;
    }
    // Counts every difference but prints the first nine, so a badly wrong table doesn't flood the
    // log.
    if (fold_case(static_cast<uint16_t>(c)) != expected_fold(c, nfd) && ++differences < 10)
      ADD_FAILURE() << std::hex << "U+" << c << " folds to " << fold_case(static_cast<uint16_t>(c))
                    << ", expected " << expected_fold(c, nfd);
  }
  EXPECT_EQ(differences, 0);
}

TEST(HfsUnicode, StoresNamesDecomposed) {
  // Decomposition goes on until nothing more can be split: U+1E69 gives U+1E63 and a dot above,
  // and U+1E63 gives s and a dot below. Hangul is computed: U+D55C is syllable 10588, which is 18
  // * 588 + 4, so lead 18 (U+1112), vowel 0 (U+1161) and tail 4 (U+11AB).
  struct Case {
    const char* what;
    std::string utf8;
    std::u16string want;
    bool posix;
  } cases[] = {
      {"composed e-acute", "caf\u00e9", u"cafe\u0301", false},
      {"marks in canonical order", "a\u0301\u0323", u"a\u0323\u0301", false},
      {"double decomposition", "\u1e69", u"s\u0323\u0307", false},
      {"Hangul syllable into jamo", "\ud55c", u"\u1112\u1161\u11ab", false},
      {"symbols block kept whole", "\u2126", u"\u2126", false},
      {"compatibility ideograph kept whole", "\uf900", u"\uf900", false},
      {"outside the basic plane as a pair", "\U0001F600", u"\U0001F600", false},
      {"POSIX colon stored as slash", "a:b", u"a/b", true},
      {"volume names keep their colon", "a:b", u"a:b", false},
  };
  for (const auto& c : cases) {
    std::u16string out;
    ASSERT_TRUE(to_hfs_name(c.utf8, out, c.posix)) << c.what;
    EXPECT_EQ(out, c.want) << c.what;
  }
  std::u16string out;
  // A lead byte with nothing after it: malformed UTF-8 must be refused.
  EXPECT_FALSE(to_hfs_name("bad \xC3", out));
  EXPECT_FALSE(to_hfs_name("\xED\xA0\x80", out)) << "an encoded surrogate";
  // The way back swaps the slash for a colon but doesn't compose the accent.
  EXPECT_EQ(hfsplus::from_hfs_name(u"a/b\u0301", true), "a:b\u0301");
}

TEST(HfsUnicode, OrdersNamesCaseInsensitively) {
  struct Case {
    std::u16string a, b;
    int sign;
  } cases[] = {
      {u"abc", u"ABC", 0},
      {u"abc", u"abd", -1},
      {u"ab", u"abc", -1},
      {u"Zeta", u"alpha", 1},
      {u"a\u200Cb", u"ab", 0},          // ignorable formatting character
      {std::u16string(u"a\0", 2), u"ab", 1},  // NUL sorts after everything
      {u"\u00c6", u"\u00e6", 0},        // a letter without decomposition folds
      {u"\u00c9", u"\u00e9", -1},       // a precomposed one does not (never stored)
      {u"\u0391", u"\u03b1", 0},
      {u"\uff21", u"\uff41", 0},
  };
  for (const auto& c : cases) {
    int r = compare_names(c.a, c.b);
    // Reduced to a sign, since the size of the result doesn't matter. The next check swaps the
    // names and expects the opposite sign, as a consistent order requires.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << hfsplus::from_hfs_name(c.a) << " vs " << hfsplus::from_hfs_name(c.b);
    EXPECT_EQ(-((r > 0) - (r < 0)), (compare_names(c.b, c.a) > 0) - (compare_names(c.b, c.a) < 0));
  }
}

}  // namespace
