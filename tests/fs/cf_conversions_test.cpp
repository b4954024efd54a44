/*
 * Checks the conversions between file property values, held in boost::any, and platform objects.
 * Most tests look a property up by its id, then call from_cf to read an object or to_cf to make
 * one; null from to_cf or an empty value from from_cf means that there is no conversion. Objects
 * handed back as raw pointers are put into a Ref at once. Several tests compare the count of live
 * objects before and after, so every Ref made in between has to be gone by the second count.
 */
#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "fs/date_conversion.h"
#include "fs/properties.h"
#include "platform/cf/boolean.h"
#include "platform/cf/date.h"
#include "platform/cf/equal.h"
#include "platform/cf/file_resource_type.h"
#include "platform/cf/file_security.h"
#include "platform/cf/number.h"
#include "platform/cf/string.h"
#include "platform/cf/url.h"
#include "platform/cf/volume_identifier.h"

namespace KV::FS {
namespace {

namespace cf = platform::cf;
using detail::lookup_property;

// Takes over the reference that a create function or to_cf hands back, so that it is released with
// the Ref; without this the live-object counts below would not return to their start.
cf::Ref<cf::Object> owned(cf::Object* object) { return cf::Ref<cf::Object>(object); }

cf::Ref<cf::Object> string_value(const char* text) { return owned(cf::String::create_with_cstring(text)); }

TEST(DateConversionTest, EpochsAndSignedRemainders) {
  struct Case {
    int64_t microseconds;
    double absolute_time;
  };
  // The double counts seconds from 2001, the integer microseconds from 1970, 978307200 seconds
  // earlier. For -1500000 the whole seconds and the remainder are both negative: -1 s and -0.5 s
  // give -978307201.5.
  const Case cases[] = {
      {0, -978307200.0},
      {-1000000, -978307201.0},
      {-1500000, -978307201.5},
      {978307200000000, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(detail::absolute_time_from_microseconds(c.microseconds), c.absolute_time) << c.microseconds;
    EXPECT_EQ(detail::microseconds_from_absolute_time(c.absolute_time), c.microseconds) << c.microseconds;
  }
}

TEST(DateConversionTest, RoundTripsKeepEveryMicrosecond) {
  // Present-day dates carry a fraction of a microsecond of error as doubles; truncation loses
  // one microsecond on many of them.
  int64_t start = 1700000000000000;
  // At 1700000000 s the double is 721692800, where neighbouring doubles lie about 0.12
  // microseconds apart; the negated time is near -2678307200, where they lie about 0.48 apart.
  // Rounding to the nearest microsecond recovers both, on either side of zero.
  for (int64_t us = start; us < start + 20000; us += 7) {
    ASSERT_EQ(detail::microseconds_from_absolute_time(detail::absolute_time_from_microseconds(us)), us);
    ASSERT_EQ(detail::microseconds_from_absolute_time(detail::absolute_time_from_microseconds(-us)), -us);
  }
}

// One value of each writable conversion, written to its platform value and read back.
struct RoundTrip {
  property_id id;
  boost::any value;
  // boost::any has no equality of its own, so each case brings the comparison for the type it
  // holds.
  std::function<bool(const boost::any&, const boost::any&)> same;
};

// The cast demands exactly T: a conversion that gives back another type throws bad_any_cast
// instead of comparing unequal.
template <typename T>
bool same_as(const boost::any& a, const boost::any& b) {
  return boost::any_cast<T>(a) == boost::any_cast<T>(b);
}

bool same_path(const boost::any& a, const boost::any& b) {
  return boost::any_cast<detail::path_type>(a).string() == boost::any_cast<detail::path_type>(b).string();
}

TEST(CfConversionTest, EveryWritableConversionRoundTripsWithoutLeaks) {
  long before = cf::live_object_count();
  std::vector<RoundTrip> cases;
  for (property_id id : {property_id::is_directory, property_id::is_file, property_id::is_link, property_id::is_volume,
                         property_id::is_immutable, property_id::is_system_immutable, property_id::is_hidden,
                         property_id::is_extension_hidden, property_id::is_excluded_from_backup,
                         property_id::volume_is_casesensitive, property_id::volume_is_readonly,
                         property_id::is_package, property_id::is_mount_trigger}) {
    // Both values are tried, since a conversion that ignored its input would still pass with one
    // of them.
    cases.push_back({id, true, same_as<bool>});
    cases.push_back({id, false, same_as<bool>});
  }
  // 2^40 does not fit in 32 bits; a conversion that narrowed the count would read back 0.
  for (property_id id : {property_id::total_size, property_id::hardlink_count})
    cases.push_back({id, uint64_t{1} << 40, same_as<uint64_t>});
  for (property_id id : {property_id::item_name, property_id::localized_name})
    cases.push_back({id, detail::path_type(korvane::u8string("Caf\xC3\xA9.app")), same_path});
  for (property_id id : {property_id::uniform_type_identifier, property_id::localized_type_description})
    cases.push_back({id, korvane::u8string("application bundle"), same_as<korvane::u8string>});
  for (property_id id : {property_id::creation_date, property_id::content_access_date,
                         property_id::content_modification_date, property_id::metadata_modification_date}) {
    // The odd last digit shows a lost microsecond, and the second date lies 1.5 seconds before
    // 1970, so the sign and the fraction have to survive together.
    cases.push_back({id, item_date_from_microseconds(1712345678123457), same_as<item_date>});
    cases.push_back({id, item_date_from_microseconds(-1500000), same_as<item_date>});
  }
  for (const auto& c : cases) {
    const auto& property = lookup_property(c.id);
    cf::Ref<cf::Object> converted = owned(property.to_cf(c.value));
    // Ends the test here, so that from_cf is not handed a null object.
    ASSERT_TRUE(converted) << static_cast<int>(c.id);
    boost::any back = property.from_cf(converted.get());
    EXPECT_TRUE(c.same(back, c.value)) << static_cast<int>(c.id);
  }
  EXPECT_EQ(cf::live_object_count(), before);
}

TEST(CfConversionTest, SecurityAndVolumeValuesKeepTheirObjects) {
  // The inner block ends before the second count, because the Refs and the values that hold on to
  // platform objects have to be destroyed first.
  long before = cf::live_object_count();
  {
    cf::Ref<cf::FileSecurity> security(cf::FileSecurity::create(501, 20, 0640));
    boost::any value = lookup_property(property_id::security_info).from_cf(security.get());
    auto information = boost::any_cast<SecurityInformation>(value);
    ASSERT_NE(information.as<CFSecurityInformation>(), nullptr);
    // The same pointer is expected, not an equal copy: the value keeps the object it was read
    // from.
    EXPECT_EQ(information.as<CFSecurityInformation>()->object(), security.get());
    cf::Ref<cf::Object> written = owned(lookup_property(property_id::security_info).to_cf(value));
    EXPECT_TRUE(cf::equal(written.get(), security.get()));

    SecurityInformation posix(std::make_shared<POSIXSecurityInformation>(1, 2, 0600));
    // Only information backed by a platform object can be written. The POSIX kind and the empty
    // one both give null.
    EXPECT_EQ(lookup_property(property_id::security_info).to_cf(posix), nullptr);
    EXPECT_EQ(lookup_property(property_id::security_info).to_cf(SecurityInformation()), nullptr);

    cf::Ref<cf::VolumeIdentifier> volume(cf::VolumeIdentifier::create("fsid", 4));
    auto identifier = boost::any_cast<VolumeIdentifier>(lookup_property(property_id::volume_identifier).from_cf(volume.get()));
    // Created separately from the same four bytes, so that the comparison below is about content
    // and not about one shared identifier.
    cf::Ref<cf::VolumeIdentifier> same(cf::VolumeIdentifier::create("fsid", 4));
    auto other = boost::any_cast<VolumeIdentifier>(lookup_property(property_id::volume_identifier).from_cf(same.get()));
    EXPECT_TRUE(identifier.equals(other));
  }
  EXPECT_EQ(cf::live_object_count(), before);
}

TEST(CfConversionTest, ResourceTypesAnswerOnlyTheirOwnKind) {
  struct Case {
    property_id id;
    const char* type;
  };
  const Case cases[] = {
      {property_id::is_char_device, cf::file_resource_type_character_special},
      {property_id::is_block_device, cf::file_resource_type_block_special},
      {property_id::is_pipe, cf::file_resource_type_named_pipe},
      {property_id::is_socket, cf::file_resource_type_socket},
  };
  const char* all[] = {cf::file_resource_type_character_special, cf::file_resource_type_block_special,
                       cf::file_resource_type_named_pipe, cf::file_resource_type_socket,
                       cf::file_resource_type_directory, cf::file_resource_type_regular,
                       cf::file_resource_type_symbolic_link, cf::file_resource_type_unknown};
  long before = cf::live_object_count();
  for (const auto& c : cases) {
    // Each of the four properties meets all eight types and must be true for one. Directory,
    // regular, symbolic link and unknown are false for all four, yet still give a bool and not an
    // empty value.
    for (const char* type : all) {
      // The temporary Ref lives until the end of this full expression, so the object is still
      // there while from_cf reads it.
      boost::any value = lookup_property(c.id).from_cf(string_value(type).get());
      EXPECT_EQ(boost::any_cast<bool>(value), std::string(type) == c.type) << type;
    }
    // These properties can be read but not written, so even a well-typed bool gives null.
    EXPECT_EQ(lookup_property(c.id).to_cf(true), nullptr);
  }
  EXPECT_EQ(cf::live_object_count(), before);
}

TEST(CfConversionTest, UrlsGiveTheirPosixPath) {
  long before = cf::live_object_count();
  for (property_id id : {property_id::parent_directory_path, property_id::volume_path}) {
    cf::Ref<cf::String> text(cf::String::create_with_cstring("/Volumes/Recovery/"));
    cf::Ref<cf::URL> url(cf::URL::create_with_file_system_path(text.get(), true));
    boost::any value = lookup_property(id).from_cf(url.get());
    // The trailing slash of the URL's path is dropped: "/Volumes/Recovery/" is read as
    // "/Volumes/Recovery".
    EXPECT_EQ(boost::any_cast<detail::path_type>(value).string(), korvane::u8string("/Volumes/Recovery"));
    EXPECT_EQ(lookup_property(id).to_cf(value), nullptr);
  }
  EXPECT_EQ(cf::live_object_count(), before);
}

TEST(CfConversionTest, StringsOwnTheirBytes) {
  // The value handed in is gone before the string is read.
  cf::Ref<cf::Object> converted;
  {
    boost::any value = korvane::u8string("a text that lives only here");
    converted = owned(lookup_property(property_id::uniform_type_identifier).to_cf(value));
  }
  boost::any back = lookup_property(property_id::uniform_type_identifier).from_cf(converted.get());
  EXPECT_EQ(boost::any_cast<korvane::u8string>(back), korvane::u8string("a text that lives only here"));
}

TEST(CfConversionTest, CountsAreReadAsSigned64BitNumbers) {
  cf::Ref<cf::Number> fractional(cf::Number::create_double(12.75));
  // The fraction is cut off and not rounded: 12.75 gives 12, where rounding would give 13.
  EXPECT_EQ(boost::any_cast<uint64_t>(lookup_property(property_id::total_size).from_cf(fractional.get())), 12u);
  cf::Ref<cf::Number> negative(cf::Number::create_int64(-1));
  // -1 is read as a signed 64-bit number and then converted to unsigned, which wraps to the
  // largest value; it is neither refused nor clamped to 0.
  EXPECT_EQ(boost::any_cast<uint64_t>(lookup_property(property_id::hardlink_count).from_cf(negative.get())),
            UINT64_MAX);
}

TEST(CfConversionTest, PropertiesWithoutAResourceValueConvertNothing) {
  cf::Ref<cf::Number> number(cf::Number::create_int64(5));
  for (property_id id : {property_id::item_size, property_id::attribute_flags, property_id::item_type,
                         property_id::volume_size, property_id::volume_size_free, property_id::null_property}) {
    EXPECT_TRUE(lookup_property(id).from_cf(number.get()).empty()) << static_cast<int>(id);
    // An empty value has to give null here and not bad_any_cast.
    EXPECT_EQ(lookup_property(id).to_cf(boost::any()), nullptr) << static_cast<int>(id);
  }
}

// Reading an object of the wrong kind is an ordinary outcome and gives an empty value. Writing a
// value of the wrong type throws instead, as the next test shows for is_hidden.
TEST(CfConversionTest, ValuesOfAnotherKindConvertToNothing) {
  cf::Ref<cf::Number> number(cf::Number::create_int64(5));
  for (property_id id : {property_id::is_hidden, property_id::item_name, property_id::creation_date,
                         property_id::volume_path, property_id::security_info, property_id::is_pipe})
    EXPECT_TRUE(lookup_property(id).from_cf(number.get()).empty()) << static_cast<int>(id);
}

TEST(CfConversionTest, FlagsAreTheSharedConstants) {
  long before = cf::live_object_count();
  cf::Ref<cf::Object> yes = owned(lookup_property(property_id::is_hidden).to_cf(true));
  // Identity is compared, not equality: to_cf hands out the shared constant and makes no new
  // boolean.
  EXPECT_EQ(yes.get(), cf::boolean_true());
  EXPECT_THROW(lookup_property(property_id::is_hidden).to_cf(int32_t{1}), boost::bad_any_cast);
  // Counted while the Ref above still holds its object, so a newly made boolean would show up
  // here.
  EXPECT_EQ(cf::live_object_count(), before);
}

}  // namespace
}  // namespace KV::FS
