// korvane::u8string: behaviours of the interface, its edge cases, and the three traps it
// avoids. The Unicode data itself is checked against ICU and Python in
// u8string_oracle_test.cpp.
#include "foundation/u8string.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/utf8_text.h"

namespace {

using korvane::u8string;

using qmtest::utf8;

// A string whose all-ASCII flag is false although its text is ASCII (code-point construction).
u8string unflagged(const std::u32string& cps) {
  // The check is non-fatal, so if the constructor ever set the flag the calling test would fail
  // but still get its string. Tables call this helper while they are being built.
  u8string s(cps);
  EXPECT_FALSE(s.ascii_flag());
  return s;
}

// Folds the outcome of f() into one string, so a single EXPECT_EQ checks both the exception type
// and its text. Classes derived from E are caught too: message_of<std::logic_error> also accepts a
// std::out_of_range and returns its text.
template <typename E, typename F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (...) {
    // An exception outside E becomes a marker string, so a wrong type shows up as a failed
    // comparison with the caller's expected text instead of escaping from the test.
    return "<other exception>";
  }
  return "<no exception>";
}

// Returns the byte reported by invalid_utf8, or a negative marker: -1 when nothing was thrown, -2
// for another exception. The tables expect bytes as positive ints, 0xFF as 255, so a byte reported
// with sign extension would not match.
template <typename F>
int invalid_octet_of(F&& f) {
  try {
    f();
  } catch (const utf8::invalid_utf8& e) {
    return e.utf8_octet();
  } catch (...) {
    return -2;
  }
  return -1;
}

// ---- construction ----

struct StoredCase {
  const char* name;
  std::string input;
  std::string stored;
  // Counted in code points of the stored text, not of the input: "e" plus U+0301 is two code
  // points and three bytes on input, but is stored as one code point, so 1.
  size_t length;
  bool flag;
};

// Byte input is composed only when it contains a combining mark, and then as a whole. U+212B alone
// keeps its bytes, but followed by U+0301 it becomes U+01FA. The jamo U+1100 U+1161 would compose
// too, yet without a mark they stay two code points.
TEST(U8stringConstruction, StoresTextByTheNormalisationRule) {
  const StoredCase cases[] = {
      {"e with combining acute becomes U+00E9", utf8(U"e\u0301"), utf8(U"\u00E9"), 1, false},
      {"precomposed U+00E9 is stored unchanged", utf8(U"\u00E9"), utf8(U"\u00E9"), 1, false},
      {"ANGSTROM SIGN alone is stored unchanged", utf8(U"\u212B"), utf8(U"\u212B"), 1, false},
      {"ANGSTROM SIGN before a mark is normalised whole", utf8(U"\u212B\u0301"), utf8(U"\u01FA"), 1, false},
      {"Hangul jamo without a mark stay apart", utf8(U"\u1100\u1161"), utf8(U"\u1100\u1161"), 2, false},
      {"marks are reordered canonically", utf8(U"a\u0302\u0323"), utf8(U"\u1EAD"), 1, false},
      {"ASCII is stored as given", "plain text", "plain text", 10, true},
      {"an empty byte string is ASCII", "", "", 0, true},
      {"an embedded NUL is kept", std::string("a\0b", 3), std::string("a\0b", 3), 3, true},
      {"four-byte text without marks", utf8(U"\U0001F600x"), utf8(U"\U0001F600x"), 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs the same expectations through four constructors: const std::string, moved std::string,
    // pointer with exact length, and NUL-terminated pointer. Form 3 falls back to std::string when
    // the input holds a NUL, because c_str() would end "a\0b" after the "a".
    for (int form = 0; form < 4; ++form) {
      SCOPED_TRACE(form);
      // Made afresh in each pass, since form 1 gives it away and c.input has to stay intact for
      // the other forms.
      std::string moved = c.input;
      u8string s = form == 0   ? u8string(c.input)
                   : form == 1 ? u8string(std::move(moved))
                   : form == 2 ? u8string(u8string::exact_length, c.input.data(), c.input.size())
                               : (c.input.find('\0') == std::string::npos ? u8string(c.input.c_str())
                                                                         : u8string(c.input));
      EXPECT_EQ(s.str(), c.stored);
      EXPECT_EQ(s.ascii_flag(), c.flag);
      // -1 means the code points have not been counted. This must come before the call to
      // length(), which fills the cache that the last check reads.
      EXPECT_EQ(s.cached_length(), -1);
      EXPECT_EQ(s.length(), c.length);
      EXPECT_EQ(s.cached_length(), static_cast<int64_t>(c.length));
    }
  }
}

TEST(U8stringConstruction, DefaultAndEmptyDifferOnlyInTheFlag) {
  u8string by_default;
  u8string from_bytes("");
  EXPECT_TRUE(by_default.empty());
  EXPECT_TRUE(from_bytes.empty());
  // The flag can be false for text that holds no non-ASCII byte, so false means "not known to be
  // ASCII". A default string carries this false flag into later appends.
  EXPECT_FALSE(by_default.ascii_flag());
  EXPECT_TRUE(from_bytes.ascii_flag());
  EXPECT_EQ(by_default.cached_length(), -1);
  EXPECT_EQ(by_default.length(), 0u);
  EXPECT_EQ(from_bytes.length(), 0u);
  EXPECT_STREQ(by_default.c_str(), "");
}

struct InvalidCase {
  const char* name;
  std::string bytes;
  // The first byte of the bad sequence, not the byte where decoding failed: "\xC3\x41" reports
  // 0xC3 rather than 0x41.
  int octet;
};

// The truncated rows end inside a sequence, as in "ab\xC3", so validation has to stop at the given
// size and still name the lead byte. The last row puts valid multi-byte text first, so the
// reported byte has to come from the failing sequence and not from the start.
TEST(U8stringConstruction, RejectsInvalidUtf8WithTheLeadByte) {
  const InvalidCase cases[] = {
      {"byte 0xFF", "\xFF", 0xFF},
      {"byte 0xFF after text", "ab\xFF", 0xFF},
      {"two-byte lead at the very end", "ab\xC3", 0xC3},
      {"two-byte lead alone", "\xC3", 0xC3},
      {"three-byte lead cut after one continuation", "x\xE2\x82", 0xE2},
      {"stray continuation byte", "a\x80", 0x80},
      {"lead followed by ASCII", "\xC3\x41", 0xC3},
      {"overlong slash", "\xC0\xAF", 0xC0},
      {"overlong three-byte NUL", "\xE0\x80\x80", 0xE0},
      {"surrogate U+D800", "\xED\xA0\x80", 0xED},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0xF4},
      {"lead 0xF5", "\xF5\x80\x80\x80", 0xF5},
      {"valid text before the bad sequence", utf8(U"\u00E9\u212B") + "\xE0\xA0", 0xE0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The three statements cover the copying, moving and exact-length constructors, which have to
    // agree on the reported byte.
    EXPECT_EQ(invalid_octet_of([&] { u8string s(c.bytes); }), c.octet);
    EXPECT_EQ(invalid_octet_of([&] { u8string s(std::string(c.bytes)); }), c.octet);
    EXPECT_EQ(invalid_octet_of([&] { u8string s(u8string::exact_length, c.bytes.data(), c.bytes.size()); }),
              c.octet);
  }
}

TEST(U8stringConstruction, NullPointersAreRefused) {
  // The casts select the overload: a bare nullptr would not say whether char or char32_t text is
  // meant.
  EXPECT_EQ(message_of<std::invalid_argument>([] { u8string s(static_cast<const char*>(nullptr)); }),
            "u8string NULL");
  EXPECT_EQ(message_of<std::invalid_argument>([] { u8string s(static_cast<const char*>(nullptr), 4); }),
            "u8string NULL");
  EXPECT_EQ(message_of<std::invalid_argument>([] { u8string s(static_cast<const char32_t*>(nullptr)); }),
            "u8string NULL");
  // With exact_length a null pointer is refused because the count is 1. The same call with a count
  // of 0 is accepted, as ExactLengthZeroReadsNothing shows.
  EXPECT_EQ(message_of<std::invalid_argument>(
                [] { u8string s(u8string::exact_length, static_cast<const char*>(nullptr), 1); }),
            "u8string NULL");
}

TEST(U8stringConstruction, LengthZeroMeansUpToTheTerminator) {
  // Holds seven characters before the implicit terminator. Length 0 stops at the embedded NUL and
  // gives "abc", while length 7 keeps the NUL and "def".
  const char text[] = "abc\0def";
  EXPECT_EQ(u8string(text, 0).str(), "abc");
  EXPECT_EQ(u8string(text, 7).str(), std::string(text, 7));
  // The char32_t overload follows the same rule: 0 gives the two code points before the NUL, 4
  // takes the NUL and the "y" as well.
  const char32_t cps[] = U"x\u00E9\0y";
  EXPECT_EQ(u8string(cps, 0).str(), utf8(U"x\u00E9"));
  EXPECT_EQ(u8string(cps, 4).str(), utf8(std::u32string(cps, 4)));
}

// A computed length of 0 must not make the constructor read for a terminator.
TEST(U8stringConstruction, ExactLengthZeroReadsNothing) {
  // One byte that is not a terminator, alone in its heap block: strlen would read past it.
  std::unique_ptr<char[]> lone(new char[1]);
  lone[0] = 'x';
  u8string bytes(u8string::exact_length, lone.get(), 0);
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(bytes.ascii_flag());
  EXPECT_EQ(bytes.length(), 0u);

  // The same trap for code points: looking for a zero char32_t would read beyond this one-element
  // block.
  std::unique_ptr<char32_t[]> lone_cp(new char32_t[1]);
  lone_cp[0] = U'x';
  u8string cps(u8string::exact_length, lone_cp.get(), 0);
  EXPECT_TRUE(cps.empty());
  EXPECT_EQ(cps.length(), 0u);

  // data() of an empty vector may be null, so callers that pass data() and size() need a null
  // pointer with count 0 to give an empty string and not an exception.
  std::vector<char> none;
  EXPECT_TRUE(u8string(u8string::exact_length, none.data(), none.size()).empty());
  EXPECT_TRUE(u8string(u8string::exact_length, static_cast<const char*>(nullptr), 0).empty());
  EXPECT_TRUE(u8string(u8string::exact_length, static_cast<const char32_t*>(nullptr), 0).empty());
}

// Unlike byte input, code points are composed whether or not a mark is present: U+212B alone
// becomes U+00C5, and the three jamo U+1100 U+1161 U+11A8 become the single syllable U+AC01.
TEST(U8stringConstruction, CodePointsAreAlwaysComposed) {
  struct Case {
    const char* name;
    std::u32string cps;
    std::string stored;
  };
  const Case cases[] = {
      {"ANGSTROM SIGN becomes U+00C5", U"\u212B", utf8(U"\u00C5")},
      {"Hangul jamo compose", U"\u1100\u1161\u11A8", utf8(U"\uAC01")},
      {"e and combining acute compose", U"e\u0301", utf8(U"\u00E9")},
      {"ASCII stays", U"abc", "abc"},
      {"empty", U"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    u8string s(c.cps);
    EXPECT_EQ(s.str(), c.stored);
    // Holds for the "abc" and empty rows too: this constructor leaves the flag false without
    // looking at the text. unflagged() relies on that.
    EXPECT_FALSE(s.ascii_flag());
    EXPECT_EQ(s.cached_length(), -1);
  }
}

TEST(U8stringConstruction, InvalidCodePointsAreRefused) {
  for (char32_t bad : {char32_t(0xD800), char32_t(0xDFFF), char32_t(0x110000), char32_t(0xFFFFFFFF)}) {
    SCOPED_TRACE(static_cast<uint32_t>(bad));
    std::u32string cps = U"a";
    cps += bad;
    try {
      u8string s(cps);
      // Reached only if the constructor accepted the value. Without it, a missing exception would
      // let the test pass unnoticed.
      ADD_FAILURE() << "no exception";
    } catch (const utf8::invalid_code_point& e) {
      EXPECT_EQ(e.code_point(), static_cast<uint32_t>(bad));
    }
  }
}

TEST(U8stringConstruction, ByteRangeIsTakenAsItIs) {
  const std::string decomposed = utf8(U"e\u0301");
  u8string cut(decomposed.data(), decomposed.data() + decomposed.size());
  EXPECT_EQ(cut.str(), decomposed);  // no normalisation
  EXPECT_FALSE(cut.ascii_flag());
  const std::string ascii = "abc";
  // The range constructor skips normalisation but still looks at the bytes for the flag, so pure
  // ASCII gives true here, unlike construction from code points.
  EXPECT_TRUE(u8string(ascii.data(), ascii.data() + 3).ascii_flag());
}

TEST(U8stringConstruction, CopiesAndMovesKeepTheCachedFacts) {
  u8string a(utf8(U"\u00E9t\u00E9"));
  // Called for its side effect: it stores the count 3, which the copies and moves below must carry
  // along.
  a.length();
  u8string copy(a);
  EXPECT_EQ(copy.str(), a.str());
  EXPECT_EQ(copy.cached_length(), 3);
  EXPECT_EQ(copy.ascii_flag(), a.ascii_flag());
  u8string assigned;
  assigned = a;
  EXPECT_EQ(assigned.cached_length(), 3);
  u8string moved(std::move(copy));
  EXPECT_EQ(moved.str(), a.str());
  EXPECT_EQ(moved.cached_length(), 3);
  u8string ascii("xyz");
  // The target starts with a true flag. Assignment has to replace the flag together with the
  // bytes, or the non-ASCII text would afterwards be handled as one byte per code point.
  ascii = std::move(moved);
  EXPECT_EQ(ascii.str(), a.str());
  EXPECT_FALSE(ascii.ascii_flag());
}

TEST(U8stringConstruction, ByteOrderMarkIsU_FEFF) {
  EXPECT_EQ(korvane::byte_order_mark.str(), "\xEF\xBB\xBF");
  // One code point stored in three bytes, so a length taken from the byte size would give 3.
  EXPECT_EQ(korvane::byte_order_mark.length(), 1u);
  EXPECT_EQ(korvane::byte_order_mark[0], U'\uFEFF');
}

// ---- edits ----

struct AppendCase {
  const char* name;
  u8string left;
  u8string right;
  std::string bytes;
  bool flag;
  int64_t count;  // as cached right after the append
};

// The result is flagged ASCII only if both sides are, so "ab" after a default string stays
// unflagged. The count is known at once only in the flagged case, where it equals the byte size:
// "ab" plus "cd" gives 4. A leading mark on the right makes the whole string composed: U+212B "a"
// plus U+0308 gives U+00C5 U+00E4, changing even the sign the mark does not touch.
TEST(U8stringAppend, FollowsFlagsAndNormalisesALeadingMark) {
  const AppendCase cases[] = {
      {"U+0301 after e composes", u8string("e"), u8string(utf8(U"\u0301")), utf8(U"\u00E9"), false, -1},
      {"x after U+00E9 changes only the bytes", u8string(utf8(U"\u00E9")), u8string("x"),
       utf8(U"\u00E9x"), false, -1},
      {"ASCII after ASCII stays ASCII and counted", u8string("ab"), u8string("cd"), "abcd", true, 4},
      {"empty after text changes nothing", u8string(utf8(U"\u00E9")), u8string(), utf8(U"\u00E9"), false,
       -1},
      {"text after a default string", u8string(), u8string("ab"), "ab", false, -1},
      {"a leading mark normalises the whole string", u8string(utf8(U"\u212Ba")),
       u8string(utf8(U"\u0308")), utf8(U"\u00C5\u00E4"), false, -1},
      {"jamo after jamo stay apart", u8string(utf8(U"\u1100")), u8string(utf8(U"\u1161")),
       utf8(U"\u1100\u1161"), false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    u8string s = c.left;
    s.append(c.right);
    EXPECT_EQ(s.str(), c.bytes);
    EXPECT_EQ(s.ascii_flag(), c.flag);
    EXPECT_EQ(s.cached_length(), c.count);
    // operator+ must give the same bytes as append, including the composition across the seam.
    u8string sum = c.left + c.right;
    EXPECT_EQ(sum.str(), c.bytes);
    EXPECT_EQ(c.left.str(), u8string(c.left).str());  // operator+ leaves a alone
  }
}

TEST(U8stringAppend, EmptyRightSideKeepsFlagAndCount) {
  u8string s(utf8(U"\u00E9t\u00E9"));
  // Fills the cache with 3 first. An empty right side adds no code points, so append must keep
  // that count instead of resetting it to -1.
  s.length();
  s.append(u8string());
  EXPECT_EQ(s.cached_length(), 3);
  EXPECT_FALSE(s.ascii_flag());
}

TEST(U8stringAppend, ToItself) {
  u8string s(utf8(U"\u00E9a"));
  // The argument is the string being grown, so its bytes must remain readable while the buffer may
  // be reallocated. The flagged "ab" below covers the ASCII case as well.
  s.append(s);
  EXPECT_EQ(s.str(), utf8(U"\u00E9a\u00E9a"));
  u8string t("ab");
  t.append(t);
  EXPECT_EQ(t.str(), "abab");
}

struct PopCase {
  const char* name;
  u8string input;
  std::string bytes;
  int64_t count;
  bool flag;
};

TEST(U8stringPopBack, RemovesTheLastCodePoint) {
  const PopCase cases[] = {
      {"one ASCII code point", u8string("a"), "", 0, true},
      {"one non-ASCII code point", u8string(utf8(U"\u00E9")), "", 0, true},
      {"one four-byte code point", u8string(utf8(U"\U0001F600")), "", 0, true},
      {"empty default string", u8string(), "", 0, true},
      {"ASCII text", u8string("abc"), "ab", 2, true},
      {"non-ASCII last", u8string(utf8(U"a\u00E9")), "a", 1, false},
      {"ASCII last in non-ASCII text", u8string(utf8(U"\u00E9b")), utf8(U"\u00E9"), 1, false},
      {"four-byte last", u8string(utf8(U"x\U0001F600")), "x", 1, false},
      {"ASCII text with a false flag", unflagged(U"abc"), "ab", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    u8string s = c.input;
    s.pop_back();
    EXPECT_EQ(s.str(), c.bytes);
    EXPECT_EQ(s.cached_length(), c.count);
    EXPECT_EQ(s.ascii_flag(), c.flag);
  }
}

// Positions and counts are in code points, and a count beyond the end is cut to what is there.
// Flagged text gets its new length at once, as it equals the byte size. Unflagged text ends with
// -1, even when erasing at the end removes nothing.
TEST(U8stringErase, ByPositionAndCount) {
  struct Case {
    const char* name;
    u8string input;
    size_t pos, n;
    std::string bytes;
    int64_t count;
  };
  const Case cases[] = {
      {"ASCII middle", u8string("abcdef"), 1, 2, "adef", 4},
      {"ASCII to the end", u8string("abcdef"), 2, u8string::npos, "ab", 2},
      {"ASCII count past the end", u8string("abc"), 1, 10, "a", 1},
      {"ASCII at the end", u8string("abc"), 3, 1, "abc", 3},
      {"non-ASCII middle", u8string(utf8(U"\u00E9\u00E8\u00EA\u00EB")), 1, 2, utf8(U"\u00E9\u00EB"), -1},
      {"non-ASCII to the end", u8string(utf8(U"\u00E9\u00E8\u00EA")), 1, u8string::npos, utf8(U"\u00E9"),
       -1},
      {"non-ASCII count past the end", u8string(utf8(U"\u00E9\u00E8\u00EA")), 2, 9, utf8(U"\u00E9\u00E8"),
       -1},
      {"non-ASCII at the end", u8string(utf8(U"\u00E9x")), 2, 1, utf8(U"\u00E9x"), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    u8string s = c.input;
    s.erase(c.pos, c.n);
    EXPECT_EQ(s.str(), c.bytes);
    EXPECT_EQ(s.cached_length(), c.count);
    EXPECT_EQ(s.ascii_flag(), c.input.ascii_flag());  // never recomputed
  }
}

// A position equal to the length is allowed, one more is not. The exception type depends on the
// flag: flagged text raises std::out_of_range, other text raises not_enough_room.
TEST(U8stringErase, PositionPastTheEnd) {
  u8string ascii("abc");
  EXPECT_THROW(ascii.erase(4), std::out_of_range);
  u8string other(utf8(U"\u00E9bc"));
  EXPECT_THROW(other.erase(4), utf8::not_enough_room);
}

TEST(U8stringErase, ByIterators) {
  u8string s(utf8(U"a\u00E9b\u00E8c"));
  // The code points start at bytes 0, 1, 3, 4 and 6. first is at 1 and last at 4, so U+00E9 and
  // "b" go and U+00E8 moves down to byte 1, where the returned iterator points.
  auto first = ++s.begin();
  auto last = first;
  ++last;
  ++last;
  auto at = s.erase(first, last);
  EXPECT_EQ(s.str(), utf8(U"a\u00E8c"));
  EXPECT_EQ(at.byte_offset(), 1u);
  EXPECT_EQ(*at, U'\u00E8');
  EXPECT_EQ(s.cached_length(), -1);

  u8string ascii("abcd");
  auto b = ascii.begin();
  ++b;
  auto e = ascii.end();
  --e;
  ascii.erase(b, e);
  EXPECT_EQ(ascii.str(), "ad");
  EXPECT_EQ(ascii.cached_length(), 2);

  u8string other("xyz");
  // Iterators remember which string they belong to, and a pair from two strings is refused before
  // it can be used as a range.
  EXPECT_EQ(message_of<std::logic_error>([&] { s.erase(s.begin(), other.end()); }),
            "Comparing utf-8 iterators defined with different ranges");
}

// Flag and count follow the rules of append: both stay known only when both strings are flagged.
// In the mark row, U+0301 goes in after the "e" of "aeb" and composes backwards with it, so three
// code points remain instead of four.
TEST(U8stringInsert, ByPosition) {
  struct Case {
    const char* name;
    u8string input;
    size_t pos;
    u8string other;
    std::string bytes;
    bool flag;
    int64_t count;
  };
  const Case cases[] = {
      {"ASCII into ASCII", u8string("ad"), 1, u8string("bc"), "abcd", true, 4},
      {"ASCII at the end", u8string("ab"), 2, u8string("c"), "abc", true, 3},
      {"non-ASCII into ASCII", u8string("ad"), 1, u8string(utf8(U"\u00E9")), utf8(U"a\u00E9d"), false, -1},
      {"ASCII into non-ASCII", u8string(utf8(U"\u00E9\u00E8")), 1, u8string("x"), utf8(U"\u00E9x\u00E8"),
       false, -1},
      {"a mark composes with the code point before", u8string(utf8(U"aeb")), 2, u8string(utf8(U"\u0301")),
       utf8(U"a\u00E9b"), false, -1},
      {"at the length", u8string(utf8(U"\u00E9")), 1, u8string("z"), utf8(U"\u00E9z"), false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    u8string s = c.input;
    s.insert(c.pos, c.other);
    EXPECT_EQ(s.str(), c.bytes);
    EXPECT_EQ(s.ascii_flag(), c.flag);
    EXPECT_EQ(s.cached_length(), c.count);
  }
}

TEST(U8stringInsert, PositionPastTheEnd) {
  u8string three(utf8(U"\u00E9\u00E8\u00EA"));
  // Fatal, because the next check is about the path for unflagged text. There insert raises
  // std::out_of_range with its own message, whereas erase and compare raise not_enough_room for a
  // position past the end.
  ASSERT_FALSE(three.ascii_flag());
  EXPECT_EQ(message_of<std::out_of_range>([&] { three.insert(5, u8string("x")); }), "u8string insert");
  u8string ascii("abc");
  EXPECT_THROW(ascii.insert(5, u8string("x")), std::out_of_range);
}

TEST(U8stringInsert, CodePointAtIterator) {
  u8string ascii("ac");
  // Inserting an ASCII code point into flagged text keeps the flag and yields the count 3 at once.
  // The returned iterator stands on the inserted code point.
  auto it = ascii.insert(++ascii.begin(), U'b');
  EXPECT_EQ(ascii.str(), "abc");
  EXPECT_TRUE(ascii.ascii_flag());
  EXPECT_EQ(ascii.cached_length(), 3);
  EXPECT_EQ(*it, U'b');

  u8string s(utf8(U"\u00E9c"));
  // The iterator variable is reassigned and now belongs to s, no longer to ascii.
  it = s.insert(++s.begin(), U'\u00E8');
  EXPECT_EQ(s.str(), utf8(U"\u00E9\u00E8c"));
  EXPECT_EQ(*it, U'\u00E8');

  u8string e("e");
  it = e.insert(e.end(), U'\u0301');  // a mark: re-normalised
  EXPECT_EQ(e.str(), utf8(U"\u00E9"));
  EXPECT_EQ(it.byte_offset(), 0u);  // where the preceding code point started
  EXPECT_FALSE(e.ascii_flag());

  EXPECT_THROW(e.insert(e.begin(), char32_t(0xD800)), utf8::invalid_code_point);
}

TEST(U8stringInsert, RangeOfAnotherString) {
  struct Case {
    const char* name;
    std::u32string text;
    size_t at;  // code point index of the insertion point
    std::u32string source;
    size_t from, to;  // code point range of source
    std::u32string result;
    size_t result_offset;  // byte offset of the returned iterator
  };
  const Case cases[] = {
      {"a mark is kept apart where nothing composes", U"ab\u00E9", 2, U"\u0301x", 0, 1, U"ab\u0301\u00E9", 1},
      {"a mark composes with the code point before", U"ae\u00E9", 2, U"\u0301x", 0, 1, U"a\u00E9\u00E9", 1},
      {"a mark at the beginning", U"\u00E9", 0, U"\u0301", 0, 1, U"\u0301\u00E9", 0},
      {"a mark after a two-byte code point", U"x\u00C5y", 2, U"\u0301", 0, 1, U"x\u01FAy", 1},
      {"text without a mark", U"\u00E9z", 1, U"pq\u00E8", 1, 3, U"\u00E9q\u00E8z", 2},
      {"an empty range", U"\u00E9z", 1, U"pq", 1, 1, U"\u00E9z", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built from code points, so neither string is flagged even where its text is ASCII. That is
    // why a false flag and a count of -1 are expected for each row.
    u8string s(c.text);
    u8string source(c.source);
    auto at = s.begin();
    // Stepping turns code point indexes into iterators, so the table needs no byte offsets for its
    // inputs.
    for (size_t i = 0; i < c.at; ++i) ++at;
    auto first = source.begin();
    for (size_t i = 0; i < c.from; ++i) ++first;
    auto last = source.begin();
    for (size_t i = 0; i < c.to; ++i) ++last;
    auto r = s.insert(at, first, last);
    EXPECT_EQ(s.str(), utf8(c.result));
    EXPECT_EQ(r.byte_offset(), c.result_offset);
    EXPECT_FALSE(s.ascii_flag());
    EXPECT_EQ(s.cached_length(), -1);
  }
}

TEST(U8stringInsert, RangeMustBeOneRange) {
  u8string s("ab");
  // Equal text is not enough: a and b hold the same bytes, yet an iterator pair taken from both is
  // refused.
  u8string a("xy"), b("xy");
  EXPECT_EQ(message_of<std::logic_error>([&] { s.insert(s.begin(), a.begin(), b.end()); }),
            "Comparing utf-8 iterators defined with different ranges");
}

TEST(U8stringInsert, RangeOfItself) {
  u8string s(utf8(U"\u00E9ab"));
  // The source range lies in the string being changed, so its bytes must be taken before the
  // insertion moves or reallocates them.
  s.insert(s.end(), s.begin(), s.end());
  EXPECT_EQ(s.str(), utf8(U"\u00E9ab\u00E9ab"));
}

// ---- comparison ----

struct CompareCase {
  const char* name;
  u8string a;
  u8string b;
  unsigned options;
  int sign;
};

// Reduces a compare result to -1, 0 or 1, because the tests depend on its sign and not on its
// size.
int sign_of(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Equality is canonical, so U+212B equals U+00C5 although the stored bytes differ, and the flag
// has no say in it. Case is folded one code point at a time: U+00DF is not expanded to "ss" but is
// compared with the first "s" and sorts after it, giving 1.
TEST(U8stringCompare, WholeStrings) {
  const CompareCase cases[] = {
      {"a before b", u8string("a"), u8string("b"), 0, -1},
      {"b after a", u8string("b"), u8string("a"), 0, 1},
      {"A equals a ignoring case", u8string("A"), u8string("a"), u8string::case_insensitive, 0},
      {"A differs from a with case", u8string("A"), u8string("a"), 0, -1},
      {"a string after its proper prefix", u8string("abc"), u8string("ab"), 0, 1},
      {"a proper prefix before the string", u8string("ab"), u8string("abc"), 0, -1},
      {"non-ASCII after its prefix", u8string(utf8(U"\u00E9t\u00E9")), u8string(utf8(U"\u00E9t")), 0, 1},
      {"non-ASCII prefix before", u8string(utf8(U"\u00E9t")), u8string(utf8(U"\u00E9t\u00E9")), 0, -1},
      {"ANGSTROM SIGN equals U+00C5", u8string(utf8(U"\u212B")), u8string(utf8(U"\u00C5")), 0, 0},
      {"flagless ASCII equals flagged ASCII", unflagged(U"abc"), u8string("abc"), 0, 0},
      {"E-acute equals e-acute ignoring case", u8string(utf8(U"\u00C9")), u8string(utf8(U"\u00E9")),
       u8string::case_insensitive, 0},
      {"KELVIN SIGN equals k ignoring case", u8string(utf8(U"\u212A")), u8string("k"),
       u8string::case_insensitive, 0},
      {"sharp s is not ss code point by code point", u8string(utf8(U"stra\u00DFe")), u8string("strasse"),
       u8string::case_insensitive, 1},
      {"empty equals empty", u8string(), u8string(""), 0, 0},
      {"empty before anything", u8string(), u8string(utf8(U"\u00E9")), 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sign_of(c.a.compare(c.b, c.options)), c.sign);
    // Swapping the operands must reverse the sign. This also runs each mixed pair with the flagged
    // string on the other side.
    EXPECT_EQ(sign_of(c.b.compare(c.a, c.options)), -c.sign);
    // The operators and std::equal_to take no options, so they can only be held against the
    // case-sensitive rows.
    if (c.options == 0) {
      EXPECT_EQ(c.a == c.b, c.sign == 0);
      EXPECT_EQ(c.a < c.b, c.sign < 0);
      EXPECT_EQ(std::equal_to<u8string>()(c.a, c.b), c.sign == 0);
    }
  }
}

TEST(U8stringCompare, Ranges) {
  struct Case {
    const char* name;
    u8string a;
    size_t pos1, len1;
    u8string b;
    size_t pos2, len2;
    unsigned options;
    int sign;
  };
  const Case cases[] = {
      {"ASCII middle equals", u8string("xabcx"), 1, 3, u8string("abc"), 0, u8string::npos, 0, 0},
      {"non-ASCII middle equals", u8string(utf8(U"x\u00E9\u00E8x")), 1, 2, u8string(utf8(U"\u00E9\u00E8")), 0,
       u8string::npos, 0, 0},
      {"length past the end is clamped", u8string(utf8(U"x\u00E9")), 1, 99, u8string(utf8(U"\u00E9")), 0,
       u8string::npos, 0, 0},
      {"both ranges", u8string(utf8(U"\u00E9abc")), 1, 2, u8string(utf8(U"zab\u00E8")), 1, 2, 0, 0},
      {"ignoring case in ranges", u8string(utf8(U"\u00C9ABC")), 1, 2, u8string(utf8(U"zab\u00E8")), 1, 2,
       u8string::case_insensitive, 0},
      {"position at the end gives an empty range", u8string(utf8(U"\u00E9")), 1, 5, u8string(""), 0,
       u8string::npos, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sign_of(c.a.compare(c.pos1, c.len1, c.b, c.pos2, c.len2, c.options)), c.sign);
    // The overload without a range for b compares against the whole of b, so it matches only the
    // rows whose second range covers everything.
    if (c.pos2 == 0 && c.len2 == u8string::npos) {
      EXPECT_EQ(sign_of(c.a.compare(c.pos1, c.len1, c.b, c.options)), c.sign);
    }
  }
}

TEST(U8stringCompare, PositionPastTheEnd) {
  EXPECT_THROW(u8string("ab").compare(3, 1, u8string("a"), 0), std::out_of_range);
  EXPECT_THROW(u8string(utf8(U"\u00E9")).compare(2, 1, u8string("a"), 0), utf8::not_enough_room);
  // The first operand is flagged ASCII and its range is valid. The exception comes from the second
  // range, whose position 2 is past the single code point of b.
  EXPECT_THROW(u8string("a").compare(0, 1, u8string(utf8(U"\u00E9")), 2, 1, 0), utf8::not_enough_room);
}

// ---- indexing, substrings, searching ----

TEST(U8stringIndex, CodePointsByIndex) {
  struct Case {
    const char* name;
    u8string s;
    size_t i;
    char32_t expected;
  };
  // An index at or past the length gives 0xFFFFFFFF, which is no code point, instead of throwing.
  // The size_t(-1) rows guard against arithmetic such as i + 1, which would wrap to 0 and let the
  // index pass a bounds check.
  const Case cases[] = {
      {"ASCII", u8string("abc"), 1, U'b'},
      {"non-ASCII", u8string(utf8(U"a\u00E9\U0001F600z")), 2, U'\U0001F600'},
      {"last", u8string(utf8(U"a\u00E9\U0001F600z")), 3, U'z'},
      {"ASCII at the length", u8string("abc"), 3, 0xFFFFFFFF},
      {"non-ASCII at the length", u8string(utf8(U"\u00E9\u00E8")), 2, 0xFFFFFFFF},
      {"ASCII at size_t(-1)", u8string("abc"), size_t(-1), 0xFFFFFFFF},
      {"non-ASCII at size_t(-1)", u8string(utf8(U"\u00E9\u00E8")), size_t(-1), 0xFFFFFFFF},
      {"empty at 0", u8string(), 0, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.s[c.i], c.expected);
  }
}

TEST(U8stringSubstr, CutsCodePoints) {
  struct Case {
    const char* name;
    u8string s;
    size_t pos, n;
    std::string bytes;
    bool flag;
    int64_t count;
  };
  const Case cases[] = {
      {"past the end of four code points", u8string(utf8(U"\u00E9bcd")), 5, 2, "", true, -1},
      {"at the end", u8string("abcd"), 4, 2, "", true, -1},
      {"rest after a", u8string(utf8(U"a\u00E9")), 1, u8string::npos, utf8(U"\u00E9"), false, 1},
      {"ASCII part of non-ASCII text", u8string(utf8(U"\u00E9bcd")), 1, 2, "bc", true, 2},
      {"ASCII text", u8string("abcd"), 1, 2, "bc", true, 2},
      {"count past the end", u8string(utf8(U"\u00E9bcd")), 2, 99, "cd", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    u8string r = c.s.substr(c.pos, c.n);
    EXPECT_EQ(r.str(), c.bytes);
    EXPECT_EQ(r.ascii_flag(), c.flag);
    EXPECT_EQ(r.cached_length(), c.count);
  }
}

TEST(U8stringFind, CodePoints) {
  struct Case {
    const char* name;
    u8string s;
    char32_t c;
    size_t pos;
    unsigned options;
    long expected;
  };
  const Case cases[] = {
      {"U+0141 in ASCII A", u8string("A"), U'\u0141', 0, 0, -1},
      {"ASCII byte search", u8string("abcabc"), U'b', 2, 0, 4},
      {"ASCII not found", u8string("abc"), U'z', 0, 0, -1},
      {"ASCII past the end", u8string("abc"), U'a', 9, 0, -1},
      {"non-ASCII", u8string(utf8(U"\u00E9a\u00E8a")), U'a', 2, 0, 3},
      {"non-ASCII code point", u8string(utf8(U"\u00E9a\u00E8a")), U'\u00E8', 0, 0, 2},
      {"canonical equivalent", u8string(utf8(U"x\u212B")), U'\u00C5', 0, 0, 1},
      {"ignoring case in ASCII", u8string("abcB"), U'B', 0, u8string::case_insensitive, 1},
      {"KELVIN SIGN ignoring case in ASCII text", u8string("xk"), U'\u212A', 0, u8string::case_insensitive,
       1},
      {"L-stroke ignoring case", u8string(utf8(U"a\u0142")), U'\u0141', 0, u8string::case_insensitive, 1},
      {"L-stroke with case", u8string(utf8(U"a\u0142")), U'\u0141', 0, 0, -1},
      {"past the end", u8string(utf8(U"\u00E9")), U'\u00E9', 7, 0, -1},
      {"empty default string", u8string(), U'a', 0, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.s.find(c.c, c.pos, c.options), c.expected);
  }
}

TEST(U8stringRfind, CodePoints) {
  u8string cleared("abc");
  // Leaves an empty string with a true flag, while the erase below leaves one with a false flag.
  // Both states go into the table because a backward search in empty text has no last code point
  // to start from.
  cleared.clear();
  u8string erased(utf8(U"\u00E9"));
  erased.erase(0);
  struct Case {
    const char* name;
    u8string s;
    char32_t c;
    size_t pos;
    long expected;
  };
  const Case cases[] = {
      {"empty default string (flag false)", u8string(), U'a', u8string::npos, -1},
      {"empty default string, position 0", u8string(), U'\u00E9', 0, -1},
      {"empty after clear (flag true)", cleared, U'a', u8string::npos, -1},
      {"empty from bytes (flag true)", u8string(""), U'a', 0, -1},
      {"empty from code points (flag false)", u8string(U""), U'a', 0, -1},
      {"empty after erase (flag false)", erased, U'\u00E9', u8string::npos, -1},
      {"ASCII", u8string("abcabc"), U'b', u8string::npos, 4},
      {"ASCII before pos", u8string("abcabc"), U'b', 3, 1},
      {"ASCII non-ASCII code point", u8string("abc"), U'\u00E9', u8string::npos, -1},
      {"non-ASCII", u8string(utf8(U"a\u00E9a\u00E9")), U'\u00E9', u8string::npos, 3},
      {"non-ASCII before pos", u8string(utf8(U"a\u00E9a\u00E9")), U'\u00E9', 2, 1},
      {"non-ASCII at index 0", u8string(utf8(U"\u00E9bc")), U'\u00E9', u8string::npos, 0},
      {"non-ASCII not found", u8string(utf8(U"\u00E9bc")), U'z', u8string::npos, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.s.rfind(c.c, c.pos), c.expected);
  }
}

// pos limits where a match may start, and a match at pos itself counts. An empty needle therefore
// matches at the smaller of pos and the length: 3 without a limit, 1 for pos 1. A needle longer
// than the text must give -1 and not let the difference of the lengths wrap around.
TEST(U8stringRfind, Strings) {
  struct Case {
    const char* name;
    u8string s;
    u8string needle;
    size_t pos;
    long expected;
  };
  const Case cases[] = {
      {"empty default string", u8string(), u8string(utf8(U"\u00E9")), u8string::npos, -1},
      {"empty default string, ASCII needle", u8string(), u8string("a"), u8string::npos, -1},
      {"ASCII", u8string("abcabc"), u8string("bc"), u8string::npos, 4},
      {"ASCII before pos", u8string("abcabc"), u8string("bc"), 3, 1},
      {"non-ASCII", u8string(utf8(U"\u00E9ab\u00E9ab")), u8string("ab"), u8string::npos, 4},
      {"non-ASCII needle", u8string(utf8(U"x\u00E9yx\u00E9y")), u8string(utf8(U"x\u00E9")), 2, 0},
      {"needle at the very end", u8string(utf8(U"\u00E9ab")), u8string("ab"), u8string::npos, 1},
      {"needle longer than the text", u8string(utf8(U"\u00E9")), u8string(utf8(U"\u00E9\u00E9")),
       u8string::npos, -1},
      {"not found", u8string(utf8(U"\u00E9ab")), u8string("ba"), u8string::npos, -1},
      {"empty needle", u8string(utf8(U"\u00E9ab")), u8string(), u8string::npos, 3},
      {"empty needle before pos", u8string(utf8(U"\u00E9ab")), u8string(), 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.s.rfind(c.needle, c.pos), c.expected);
  }
}

// ---- whole-string operations ----

TEST(U8stringWhole, SwapClearInvalidate) {
  u8string a(utf8(U"\u00E9t\u00E9"));
  a.length();
  u8string b("xy");
  // Flag and count travel with the bytes: b takes over the count 3, and a gets the -1 of a string
  // that was not yet counted.
  a.swap(b);
  EXPECT_EQ(a.str(), "xy");
  EXPECT_TRUE(a.ascii_flag());
  EXPECT_EQ(a.cached_length(), -1);
  EXPECT_EQ(b.cached_length(), 3);
  EXPECT_FALSE(b.ascii_flag());
  // Drops the count but leaves the bytes alone, so the next call of length() would count again.
  b.invalidate_length();
  EXPECT_EQ(b.cached_length(), -1);
  EXPECT_EQ(b.str(), utf8(U"\u00E9t\u00E9"));
  b.clear();
  EXPECT_TRUE(b.empty());
  // A cleared string has a known count of 0 and a true flag, unlike a default string, which starts
  // with -1 and false.
  EXPECT_EQ(b.cached_length(), 0);
  EXPECT_TRUE(b.ascii_flag());
}

TEST(U8stringWhole, ToNfd) {
  EXPECT_EQ(u8string(utf8(U"\u00E9t\u00E9")).to_nfd(), utf8(U"e\u0301te\u0301"));
  // Stored unchanged because it has no mark, then fully decomposed to "A" and U+030A.
  EXPECT_EQ(u8string(utf8(U"\u212B")).to_nfd(), utf8(U"A\u030A"));
  EXPECT_EQ(u8string(utf8(U"\uAC01")).to_nfd(), utf8(U"\u1100\u1161\u11A8"));
  EXPECT_EQ(u8string("plain").to_nfd(), "plain");
  EXPECT_EQ(u8string().to_nfd(), "");
}

TEST(U8stringWhole, LengthFromManyThreads) {
  std::u32string text;
  // Alternates four-byte and two-byte code points, so 1000 code points take 3000 bytes and a byte
  // size cannot pass for the length.
  for (int i = 0; i < 1000; ++i) text += (i % 2 ? U'\u00E9' : U'\U0001F600');
  const u8string s(text);
  std::vector<std::thread> threads;
  std::vector<size_t> seen(8);
  // length() is called on a const string whose count is not cached yet, so the threads may fill
  // the cache at the same moment. t is captured by value because the loop goes on changing it, and
  // each thread writes to its own element of seen.
  for (size_t t = 0; t < seen.size(); ++t) threads.emplace_back([&, t] { seen[t] = s.length(); });
  // The results may be read only after the joins, which order the threads' writes before the reads
  // below.
  for (auto& t : threads) t.join();
  for (size_t n : seen) EXPECT_EQ(n, 1000u);
  EXPECT_EQ(s.cached_length(), 1000);
}

// ---- iterators ----

TEST(U8stringIterator, StepsOverCodePoints) {
  u8string s(utf8(U"a\u00E9\u20AC\U0001F600"));
  std::u32string seen;
  for (auto it = s.begin(); it != s.end(); ++it) seen += *it;
  EXPECT_EQ(seen, U"a\u00E9\u20AC\U0001F600");
  auto it = s.end();
  --it;
  EXPECT_EQ(*it, U'\U0001F600');
  // index() counts steps from where the iterator was created, not from the start of the text: one
  // step back from end() gives -1. For the same reason the iterator made at byte 3 starts with 0,
  // although it stands on the third code point.
  EXPECT_EQ(it.index(), -1);
  EXPECT_EQ(it.byte_offset(), 6u);
  auto from_offset = u8string::iterator(s, 3);
  EXPECT_EQ(*from_offset, U'\u20AC');
  EXPECT_EQ(from_offset.index(), 0);
  ++from_offset;
  EXPECT_EQ(from_offset.index(), 1);
}

TEST(U8stringIterator, Failures) {
  u8string s(utf8(U"a\u00E9"));
  EXPECT_THROW(++s.end(), utf8::not_enough_room);
  EXPECT_THROW(--s.begin(), utf8::not_enough_room);
  EXPECT_THROW(*s.end(), utf8::not_enough_room);
  // The text is three bytes long. Offset 4 is past the end and 2 falls inside U+00E9, so both are
  // refused, while 3 is the valid end position.
  EXPECT_EQ(message_of<std::out_of_range>([&] { u8string::iterator it(s, 4); }),
            "Invalid utf-8 iterator position");
  EXPECT_EQ(message_of<std::out_of_range>([&] { u8string::iterator it(s, 2); }),  // inside U+00E9
            "Invalid utf-8 iterator position");
  EXPECT_NO_THROW(u8string::iterator(s, 3));
  u8string other(utf8(U"a\u00E9"));
  // The two strings have equal text, but comparing iterators of different strings throws instead
  // of returning false.
  EXPECT_EQ(message_of<std::logic_error>([&] { (void)(s.begin() == other.begin()); }),
            "Comparing utf-8 iterators defined with different ranges");
}

// ---- hashing agrees with equality ----

TEST(U8stringHash, AgreesWithEquality) {
  struct Case {
    const char* name;
    u8string a;
    u8string b;
  };
  // Each pair is equal under compare while its bytes or flags differ, so hashing the stored bytes
  // directly would separate them. In the last row the sizes 5 and 4 are "a", the NUL and then
  // three bytes for U+212B or two for U+00C5.
  const Case cases[] = {
      {"ANGSTROM SIGN and U+00C5", u8string(utf8(U"\u212B")), u8string(utf8(U"\u00C5"))},
      {"OHM SIGN and omega", u8string(utf8(U"x\u2126")), u8string(utf8(U"x\u03A9"))},
      {"CJK compatibility ideograph and its unified form", u8string(utf8(U"\uF900")), u8string(utf8(U"\u8C48"))},
      {"flagless and flagged ASCII", unflagged(U"abc"), u8string("abc")},
      {"text after a NUL byte counts", u8string(std::string("a\0\u212B", 5)),
       u8string(std::string("a\0\xC3\x85", 4))},
  };
  std::hash<u8string> hash;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fatal, because equal hashes are required only of equal strings, and the checks below would
    // mean nothing for an unequal pair.
    ASSERT_EQ(c.a.compare(c.b, 0), 0);
    EXPECT_EQ(hash(c.a), hash(c.b));
    std::unordered_set<u8string> set{c.a};
    EXPECT_EQ(set.count(c.b), 1u);
    // Inserting the equal string must find the existing key, so the set stays at one element.
    set.insert(c.b);
    EXPECT_EQ(set.size(), 1u);
  }
  // Text after a NUL byte is hashed too.
  EXPECT_NE(hash(u8string(std::string("a\0b", 3))), hash(u8string(std::string("a\0c", 3))));
}

TEST(U8stringHash, KeysOfAMap) {
  std::unordered_map<u8string, int> m;
  m[u8string(utf8(U"\u212Bngstr\u00F6m"))] = 1;
  // The key was built from bytes without a mark and keeps U+212B, whereas this lookup from code
  // points is composed to U+00C5 and U+00F6. The bytes differ, yet both must reach the same entry.
  // Plain "Angstrom" is a different key, as accents are not ignored.
  EXPECT_EQ(m.count(u8string(U"A\u030Angstro\u0308m")), 1u);
  EXPECT_EQ(m.count(u8string("Angstrom")), 0u);
}

}  // namespace
