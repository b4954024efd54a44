/*
 * Checks how Core Foundation strings and errors are turned into the program's own text and error
 * types, and what comes back when that cannot be done. Inputs are built either from a UTF-8
 * literal or, through from_utf16le, from raw UTF-16 units, which gives strings that offer no
 * direct UTF-8 pointer and can even be malformed. The same inputs then go through the copying,
 * plain, normalising and strict conversions so that their answers can be compared. The error test
 * also counts references and live objects, so every object made in its inner block has to be gone
 * before the count is read again.
 */
#include "foundation/cf_bridge.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "platform/cf/error.h"

namespace {

using platform::cf::Encoding;
using platform::cf::Ref;
using platform::cf::String;

// Splits each unit low byte first, whatever the byte order of the host: U+00E9 becomes E9 00. The
// length passed on is in bytes, twice the number of units.
Ref<String> from_utf16le(const std::u16string& units) {
  std::string bytes;
  for (char16_t u : units) {
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  return Ref<String>(String::create_with_bytes(bytes.data(), bytes.size(), Encoding::utf16le));
}

TEST(CfStringBridge, ConvertsStringsWithAndWithoutDirectBytes) {
  Ref<String> direct(String::create_with_cstring("Café"));
  Ref<String> utf16 = from_utf16le(u"Cafe\u0301 😀");  // decomposed, and outside the BMP
  ASSERT_TRUE(utf16);
  ASSERT_EQ(utf16->cstring_pointer(Encoding::utf8), nullptr);

  EXPECT_EQ(KV::cfstring_to_string(direct.get()), "Café");
  EXPECT_EQ(KV::cfstring_to_string(utf16.get()), "Cafe\xCC\x81 😀");
  // u8string normalises to NFC.
  EXPECT_EQ(KV::cfstring_to_u8string(utf16.get()).str(), "Café 😀");
  EXPECT_EQ(KV::cfstring_to_u8string_strict(utf16.get()).str(), "Café 😀");
  EXPECT_EQ(KV::cfstring_to_u8string_strict(direct.get()).str(), "Café");

  char* copy = KV::cfstring_copy_cstring(utf16.get(), Encoding::utf8);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "Cafe\xCC\x81 😀");
  std::free(copy);
}

TEST(CfStringBridge, EmptyStringsConvertToEmptyText) {
  Ref<String> empty = from_utf16le(u"");
  char* copy = KV::cfstring_copy_cstring(empty.get(), Encoding::utf8);
  ASSERT_NE(copy, nullptr);  // a one-byte buffer holds the terminator
  EXPECT_STREQ(copy, "");
  std::free(copy);
  EXPECT_EQ(KV::cfstring_to_string(empty.get()), "");
  EXPECT_TRUE(KV::cfstring_to_u8string_strict(empty.get()).empty());
}

TEST(CfStringBridge, FailedConversionsGiveNullEmptyOrThrow) {
  // 0xD800 is a high surrogate and z cannot complete the pair. Creating the string still works, so
  // the failure shows up only on conversion to UTF-8.
  Ref<String> lone_surrogate = from_utf16le(u"a\xD800z");
  ASSERT_TRUE(lone_surrogate);
  EXPECT_EQ(KV::cfstring_copy_cstring(lone_surrogate.get(), Encoding::utf8), nullptr);
  EXPECT_EQ(KV::cfstring_copy_cstring(nullptr, Encoding::utf8), nullptr);
  EXPECT_EQ(KV::cfstring_to_string(lone_surrogate.get()), "");
  EXPECT_TRUE(KV::cfstring_to_u8string(lone_surrogate.get()).empty());
  EXPECT_TRUE(KV::cfstring_to_u8string_strict(nullptr).empty());
  try {
    KV::cfstring_to_u8string_strict(lone_surrogate.get());
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "CFStringGetCString failed");
  }
  // Only UTF-8 has a C-string form here.
  Ref<String> plain(String::create_with_cstring("abc"));
  EXPECT_EQ(KV::cfstring_copy_cstring(plain.get(), Encoding::utf16be), nullptr);
}

TEST(CfErrorBridge, TakesDomainCodeAndDescriptionAndReleasesTheCopy) {
  // Taken before the block creates anything. The three Ref objects release their strings and error
  // at its closing brace, so an equal count afterwards means the conversion left nothing behind.
  const long before = platform::cf::live_object_count();
  {
    Ref<String> domain(String::create_with_cstring("KV::DiskImager"));
    Ref<String> description = from_utf16le(u"Disk \u00E9ject failed");
    Ref<platform::cf::Error> error(platform::cf::Error::create(domain.get(), 16, description.get()));
    KV::Error converted(error.get());
    EXPECT_EQ(converted.domain, "KV::DiskImager");
    EXPECT_EQ(converted.code, 16);
    EXPECT_EQ(converted.message.str(), "Disk éject failed");
    EXPECT_TRUE(converted.user_info.empty());
    EXPECT_EQ(description->reference_count(), 2);  // ours and the error's: the copy was released
  }
  EXPECT_EQ(platform::cf::live_object_count(), before);

  KV::Error none(static_cast<const platform::cf::Error*>(nullptr));
  EXPECT_EQ(none.domain, "");
  EXPECT_TRUE(none.message.empty());
  EXPECT_EQ(none.code, 0);
}

}  // namespace
