/*
 * Checks strings, reference counting and error objects through their public calls. Strings are
 * built from encoded bytes, measured in UTF-16 units, and read back as UTF-8 through utf8_of. A
 * create call hands its caller one reference, which a Ref adopts and drops at the end of its
 * scope, while the raw-pointer test pairs retain and release by hand. The lifetime tests compare
 * live_object_count with its value at the start, so an object left over from an earlier test does
 * not upset them.
 */
#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/cf/error.h"
#include "platform/cf/object.h"
#include "platform/cf/string.h"

namespace {

using namespace platform::cf;

std::string utf8_of(const String* s) {
  // The extra byte is for the terminator, which maximum_size_for_encoding leaves out. "Zoë 😀" has
  // 6 units, so the buffer gets 18 + 1 bytes although only 9 and the terminator are used.
  std::string buffer(static_cast<size_t>(String::maximum_size_for_encoding(static_cast<long>(s->length()), Encoding::utf8)) + 1, '\0');
  EXPECT_TRUE(s->get_cstring(buffer.data(), buffer.size(), Encoding::utf8));
  // Going through c_str() cuts the result at the first NUL; returning the buffer itself would keep
  // the unused zero bytes and break comparisons.
  return buffer.c_str();
}

TEST(CfString, MadeFromUtf8LendsItsBytes) {
  Ref<String> s(String::create_with_cstring("Zoë 😀"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->length(), 6u);  // the emoji is a surrogate pair
  ASSERT_NE(s->cstring_pointer(Encoding::utf8), nullptr);
  EXPECT_STREQ(s->cstring_pointer(Encoding::utf8), "Zoë 😀");
  EXPECT_EQ(s->cstring_pointer(Encoding::utf16le), nullptr);
  EXPECT_EQ(utf8_of(s.get()), "Zoë 😀");
}

TEST(CfString, MadeFromUtf16HasNoDirectBytesButConverts) {
  struct Utf16Case {
    const char* name;
    std::string bytes;
    Encoding encoding;
  };
  // The explicit lengths are needed because the bytes contain zeros, at which a plain literal
  // would end. In the last case FE FF selects big-endian against the encoding passed, and the mark
  // is not counted in the length of 2.
  const Utf16Case cases[] = {
      {"little-endian", std::string("Z\0\xEB\0", 4), Encoding::utf16le},
      {"big-endian", std::string("\0Z\0\xEB", 4), Encoding::utf16be},
      {"byte-order mark overrides", std::string("\xFE\xFF\0Z\0\xEB", 6), Encoding::utf16le},
  };
  for (const auto& c : cases) {
    Ref<String> s(String::create_with_bytes(c.bytes.data(), c.bytes.size(), c.encoding));
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->length(), 2u) << c.name;
    EXPECT_EQ(s->cstring_pointer(Encoding::utf8), nullptr) << c.name;
    EXPECT_EQ(utf8_of(s.get()), "Zë") << c.name;
  }
}

TEST(CfString, RefusesBytesThatAreNotText) {
  // C3 opens a two-byte UTF-8 sequence, but "(" is no continuation byte. The next line fails
  // because three bytes cannot be split into two-byte units.
  EXPECT_EQ(String::create_with_cstring("\xC3("), nullptr);
  EXPECT_EQ(String::create_with_bytes("abc", 3, Encoding::utf16le), nullptr);
  EXPECT_EQ(String::create_with_cstring(nullptr), nullptr);
  Ref<String> empty(String::create_with_bytes(nullptr, 0, Encoding::utf8));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->length(), 0u);
}

TEST(CfString, GetCStringFailsForLoneSurrogatesAndShortBuffers) {
  // The unit D800 followed by "a", in little-endian order. Creation accepts the unpaired
  // surrogate; only the conversion to UTF-8 fails, as it has no valid encoding there.
  const char lone_surrogate[] = {'\x00', '\xD8', 'a', '\x00'};
  Ref<String> broken(String::create_with_bytes(lone_surrogate, 4, Encoding::utf16le));
  ASSERT_TRUE(broken);
  char buffer[16];
  EXPECT_FALSE(broken->get_cstring(buffer, sizeof buffer, Encoding::utf8));

  Ref<String> s(String::create_with_cstring("abc"));
  EXPECT_FALSE(s->get_cstring(buffer, 3, Encoding::utf8));  // no room for the terminator
  EXPECT_TRUE(s->get_cstring(buffer, 4, Encoding::utf8));
  EXPECT_FALSE(s->get_cstring(buffer, sizeof buffer, Encoding::utf16le));
}

TEST(CfString, MaximumSizeCoversEveryUnitAndRefusesOverflow) {
  // Three bytes per unit is enough: a unit outside a surrogate pair needs at most three, and a
  // pair needs four for its two units.
  EXPECT_EQ(String::maximum_size_for_encoding(2, Encoding::utf8), 6);
  EXPECT_EQ(String::maximum_size_for_encoding(0, Encoding::utf8), 0);
  EXPECT_EQ(String::maximum_size_for_encoding(-1, Encoding::utf8), -1);
  // Tripling this length would exceed LONG_MAX, so the answer is -1, the same as for a negative
  // length.
  EXPECT_EQ(String::maximum_size_for_encoding(LONG_MAX / 2, Encoding::utf8), -1);
}

TEST(CfObject, ReferencesDecideTheLifetime) {
  const long before = live_object_count();
  String* s = String::create_with_cstring("x");
  EXPECT_EQ(live_object_count(), before + 1);
  EXPECT_EQ(s->reference_count(), 1);
  EXPECT_EQ(retain(s), s);
  EXPECT_EQ(s->reference_count(), 2);
  release(s);
  EXPECT_EQ(live_object_count(), before + 1);
  release(s);
  EXPECT_EQ(live_object_count(), before);
  release(nullptr);
  EXPECT_EQ(retain<String>(nullptr), nullptr);
}

TEST(CfObject, RefCopiesShareAndTakeHandsOver) {
  const long before = live_object_count();
  {
    Ref<String> a(String::create_with_cstring("x"));
    Ref<String> b = a;
    EXPECT_EQ(a->reference_count(), 2);
    Ref<String> c = std::move(b);
    // The move passes b's reference on without changing the count: a and c now hold the two.
    EXPECT_FALSE(b);
    String* taken = c.take();
    EXPECT_EQ(taken->reference_count(), 2);
    // take() gave up c's reference without dropping it, so it has to be released by hand; a still
    // holds the last one.
    release(taken);
  }
  EXPECT_EQ(live_object_count(), before);
}

TEST(CfError, KeepsDomainCodeAndDescription) {
  const long before = live_object_count();
  {
    Ref<String> domain(String::create_with_cstring("KV::SYSTEM"));
    Ref<String> description(String::create_with_cstring("No such file or directory"));
    Ref<Error> error(Error::create(domain.get(), 2, description.get()));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::error);
    EXPECT_EQ(error->domain(), domain.get());
    EXPECT_EQ(error->code(), 2);
    Ref<String> copied(error->copy_description());
    // The copy is the same object with one more reference, so the caller must release it like a
    // new one.
    EXPECT_EQ(copied.get(), description.get());
    EXPECT_EQ(description->reference_count(), 3);  // ours, the error's and the copy's

    Ref<Error> bare(Error::create(domain.get(), -5, nullptr));
    Ref<String> generic(bare->copy_description());
    // Without a description, one is composed from the code and the domain.
    EXPECT_EQ(utf8_of(generic.get()), "Error -5 in domain KV::SYSTEM.");
    EXPECT_EQ(Error::create(nullptr, 1, nullptr), nullptr);
  }
  EXPECT_EQ(live_object_count(), before);
}

}  // namespace
