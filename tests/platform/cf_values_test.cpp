/*
 * Checks the value objects: constants, numbers, URLs and the contents comparison done by equal.
 * Objects come from create calls and are held in Refs, while the boolean constants are used
 * through plain pointers because counting does not affect them. Conversions that lose something
 * still store a result, so the tests look at both the return value and the output.
 */
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "platform/cf/boolean.h"
#include "platform/cf/date.h"
#include "platform/cf/equal.h"
#include "platform/cf/file_security.h"
#include "platform/cf/number.h"
#include "platform/cf/string.h"
#include "platform/cf/url.h"
#include "platform/cf/volume_identifier.h"

namespace platform::cf {
namespace {

TEST(CfValuesTest, BooleanConstantsAreNeitherCountedNorDeleted) {
  long before = live_object_count();
  const Boolean* yes = retain(boolean_true());
  release(yes);
  release(yes);  // more releases than references taken still leave the constant alone
  EXPECT_TRUE(boolean_true()->value());
  EXPECT_FALSE(boolean_value(false)->value());
  EXPECT_EQ(live_object_count(), before);
}

TEST(CfValuesTest, NumbersReportLossyConversions) {
  Ref<Number> fraction(Number::create_double(2.5));
  int64_t value = 0;
  // False means the value was not exact, yet the output is written: 2.5 is cut to 2, and 1e30,
  // beyond the range, becomes the largest int64_t.
  EXPECT_FALSE(fraction->get_int64(&value));
  EXPECT_EQ(value, 2);
  Ref<Number> huge(Number::create_double(1e30));
  EXPECT_FALSE(huge->get_int64(&value));
  EXPECT_EQ(value, std::numeric_limits<int64_t>::max());
  Ref<Number> exact(Number::create_int64(-7));
  EXPECT_TRUE(exact->get_int64(&value));
  EXPECT_EQ(value, -7);
}

TEST(CfValuesTest, UrlsKeepThePathWithoutTrailingSeparators) {
  Ref<String> text(String::create_with_cstring("/a/b//"));
  Ref<URL> url(URL::create_with_file_system_path(text.get(), true));
  ASSERT_TRUE(url);
  Ref<String> back(url->copy_file_system_path());
  // Both trailing separators go, but the root below keeps its only one, since removing it would
  // leave an empty path, which creation refuses.
  EXPECT_EQ(back->units(), u"/a/b");
  Ref<String> root(String::create_with_cstring("/"));
  // The temporary Refs live until the end of the full expression, so the string is still alive
  // while its units are compared.
  EXPECT_EQ(Ref<String>(Ref<URL>(URL::create_with_file_system_path(root.get(), true))->copy_file_system_path())->units(),
            u"/");
  Ref<String> empty(String::create_with_cstring(""));
  EXPECT_EQ(URL::create_with_file_system_path(empty.get(), false), nullptr);
}

TEST(CfValuesTest, EqualityComparesContentsWithinOneKind) {
  long before = live_object_count();
  {
    Ref<Date> a(Date::create(1.5)), b(Date::create(1.5)), c(Date::create(2));
    EXPECT_TRUE(equal(a.get(), b.get()));
    EXPECT_FALSE(equal(a.get(), c.get()));
    Ref<Number> one(Number::create_int64(1)), one_real(Number::create_double(1.0));
    // An integer and a real are the same kind and compare by value; a number and a date are never
    // equal.
    EXPECT_TRUE(equal(one.get(), one_real.get()));
    EXPECT_FALSE(equal(one.get(), a.get()));
    Ref<FileSecurity> s(FileSecurity::create(1, 2, 0100644)), t(FileSecurity::create(1, 2, 0644));
    // The modes differ only in the bit 0100000, above the permission bits, and that does not count
    // in the comparison.
    EXPECT_TRUE(equal(s.get(), t.get()));
    Ref<VolumeIdentifier> v(VolumeIdentifier::create("ab", 2)), w(VolumeIdentifier::create("ac", 2));
    EXPECT_FALSE(equal(v.get(), w.get()));
    // Two null pointers are not equal, unlike in a plain pointer comparison.
    EXPECT_FALSE(equal(nullptr, nullptr));
  }
  EXPECT_EQ(live_object_count(), before);
}

}  // namespace
}  // namespace platform::cf
