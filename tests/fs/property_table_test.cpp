/*
 * Pins down the table that maps a property id to the object describing it. lookup_property is
 * checked over the whole id range and outside it, then the traits that decide write order and
 * writability. The remaining tests cover the conversions between typed values, boost::any and
 * platform objects, above all for empty input, and the shared error records.
 */
#include "fs/properties.h"

#include <set>

#include <gtest/gtest.h>

#include "platform/cf/object.h"

namespace KV::FS {
namespace {

using detail::lookup_property;

// Ids run from 0 to property_count - 1 without gaps, and each must find the object that carries
// the same id. An entry added in the wrong place shows up here.
TEST(PropertyTableTest, EveryObjectCarriesItsOwnId) {
  for (int32_t id = 0; id < property_count; ++id)
    EXPECT_EQ(lookup_property(static_cast<property_id>(id)).traits().id, id);
}

// A lookup never fails: ids past the end and negative ones both land on the null property, so
// callers need no range check of their own.
TEST(PropertyTableTest, UnknownIdsReachTheNullProperty) {
  const detail::property_base* null_object = &detail::property_object<null_property>();
  EXPECT_EQ(&lookup_property(property_id::null_property), null_object);
  EXPECT_EQ(&lookup_property(static_cast<property_id>(1000)), null_object);
  EXPECT_EQ(&lookup_property(static_cast<property_id>(-1)), null_object);

  std::shared_ptr<Error> error;
  // The root directory exists, so the error can only come from the property and not from the path.
  EXPECT_TRUE(lookup_property(static_cast<property_id>(1000)).posix_get("/", &error).empty());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, -2);
  EXPECT_EQ(error->domain, "KV::FS");
  EXPECT_EQ(error->message, korvane::u8string("Property is not implemented."));
}

TEST(PropertyTableTest, ExactlyTheLockingAndDateIdsAreRanked) {
  std::set<int32_t> ranked;
  for (int32_t id = 0; id < property_count; ++id)
    if (lookup_property(static_cast<property_id>(id)).traits().set_order != 0) ranked.insert(id);
  // Listed as numbers, so renumbering the ids or ranking another one has to be reflected here.
  EXPECT_EQ(ranked, (std::set<int32_t>{11, 12, 16, 17, 18, 19, 20, 24}));
  // As 32-bit patterns the two values are 0x80000005 and 0x80000000. Read as signed they are
  // negative, and is_system_immutable comes out 5 lower than creation_date.
  EXPECT_EQ(detail::signed_set_order(lookup_property(property_id::creation_date).traits()), -2147483643);
  EXPECT_EQ(detail::signed_set_order(lookup_property(property_id::is_system_immutable).traits()), -2147483648);
}

TEST(PropertyTableTest, ReadOnlyIdsAreTheOnesThatCannotBeWritten) {
  std::set<int32_t> writable;
  for (int32_t id = 0; id < property_count; ++id)
    if (!lookup_property(static_cast<property_id>(id)).traits().read_only) writable.insert(id);
  // Contains every ranked id plus 13, 14, 15 and 31, which are writable but have no rank.
  EXPECT_EQ(writable, (std::set<int32_t>{11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 24, 31}));
}

TEST(PropertyTableTest, FromAnyGivesDefaultsForEmptyValuesAndRefusesOtherTypes) {
  // The default for an empty item_type is itself an ordinary id, so a caller that must tell a
  // missing value from a real one has to test the any before converting.
  EXPECT_EQ(detail::property_object<item_type>().from_any(boost::any()), property_id::item_size);
  EXPECT_FALSE(detail::property_object<is_directory>().from_any(boost::any()));
  EXPECT_EQ(detail::property_object<item_size>().from_any(boost::any()), size_info{});
  EXPECT_EQ(microseconds_of(detail::property_object<creation_date>().from_any(boost::any())), 0);
  EXPECT_EQ(detail::property_object<security_info>().from_any(boost::any()).platform(),
            detail::null_security_information());
  EXPECT_EQ(detail::property_object<null_property>().from_any(boost::any()), nullptr);

  // any_cast wants the exact stored type and converts nothing: an int32_t of 1 is not taken as
  // true.
  EXPECT_THROW(detail::property_object<is_directory>().from_any(boost::any(int32_t{1})), boost::bad_any_cast);
  EXPECT_THROW(detail::property_object<item_name>().from_any(boost::any(korvane::u8string("a"))),
               boost::bad_any_cast);
  EXPECT_TRUE(detail::property_object<is_directory>().from_any(detail::property_object<is_directory>().to_any(true)));
}

TEST(PropertyTableTest, ToCfOfEmptyValuesRaisesOnlyWhereAValueIsMade) {
  // Converting these needs the typed value, so an empty any raises bad_any_cast.
  for (property_id id : {property_id::is_hidden, property_id::total_size, property_id::creation_date,
                         property_id::security_info, property_id::item_name})
    EXPECT_THROW(lookup_property(id).to_cf(boost::any()), boost::bad_any_cast) << static_cast<int>(id);
  // These return null for an empty any instead of raising, so code that converts arbitrary ids has
  // to handle both outcomes.
  for (property_id id : {property_id::item_size, property_id::is_pipe, property_id::volume_identifier,
                         property_id::parent_directory_path, property_id::null_property})
    EXPECT_EQ(lookup_property(id).to_cf(boost::any()), nullptr) << static_cast<int>(id);
}

TEST(PropertyTableTest, SharedErrorRecordsAreMadeOnce) {
  // Comparing addresses shows that both calls hand out the same record, so a change made through
  // one pointer would be seen by every other holder.
  EXPECT_EQ(detail::not_implemented_error().get(), detail::not_implemented_error().get());
  EXPECT_EQ(detail::empty_value_error()->code, -3);
  EXPECT_EQ(detail::empty_value_error()->message,
            korvane::u8string("Property value was empty, or conversion resulted in an empty value."));
  EXPECT_TRUE(detail::not_implemented_error()->user_info.empty());
}

}  // namespace
}  // namespace KV::FS
