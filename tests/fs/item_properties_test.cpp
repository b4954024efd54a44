// Reading and writing sets of properties through items.
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "fs/item.h"
#include "fs/item_operations.h"
#include "fs/properties.h"
#include "tests/fs/item_test_support.h"
#include "tests/support/temp_dir.h"

namespace KV::FS {
namespace {

using namespace KV::FS::test_support;

using detail::path_type;

// Reads and writes sets of properties through an item on a real file, checking both the result and
// the error, since a call can succeed and still report something. An error speaks at two levels:
// its own code and message sum up the call, while a map in its user info gives a separate error
// for each property that was not read or written. unset_ids returns that map by reference, so the
// error must outlive it, and it throws if the map is absent. The sub-error names the item's path.
// modification_us asks the file system directly, which shows whether a write reached the file.
const property_errors& unset_ids(const Error& error) {
  return boost::any_cast<const property_errors&>(error.user_info.at(error_key_unset_pids));
}

class ItemPropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qmtest::write_file(dir.file("file"), "0123456789");
    item = make_item(path_type(dir.file("file")), false);
  }

  int64_t modification_us() {
    struct stat status {};
    EXPECT_EQ(lstat(dir.file("file").c_str(), &status), 0);
    // Whole microseconds, the unit of item_date_from_microseconds: a time of 5 s gives 5000000000
    // / 1000 = 5000000. Finer digits are cut off.
    return (status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec) / 1000;
  }

  qmtest::TempDir dir;
  Item item;
};

TEST_F(ItemPropertiesTest, ASetReadGivesWhatItCanAndNamesWhatItCannot) {
  std::shared_ptr<Error> error;
  property_values values =
      item->get_properties({property_id::is_file, property_id::item_size, property_id::null_property}, &error);
  // Three ids are asked for and two come back: the one that fails is left out of the map and does
  // not spoil the others.
  EXPECT_EQ(values.size(), 2u);
  EXPECT_TRUE(boost::any_cast<bool>(values.at(property_id::is_file)));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, -2);
  EXPECT_EQ(error->message, korvane::u8string("Property is not implemented."));
  const property_errors& errors = unset_ids(*error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors.at(property_id::null_property).code, -2);
  EXPECT_EQ(sub_error(*error).message, korvane::u8string(dir.file("file")));
  EXPECT_EQ(sub_error(*error).code, -999998);
  // The shared record itself never carries the details.
  EXPECT_TRUE(detail::not_implemented_error()->user_info.empty());
}

TEST_F(ItemPropertiesTest, AMissingItemReadsNothing) {
  Item gone = make_item(path_type(dir.file("gone")), false);
  std::shared_ptr<Error> error;
  EXPECT_TRUE(gone->get_properties({property_id::is_file}, &error).empty());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "KV::SYSTEM");
  // The system domain carries errno values; 2 is ENOENT.
  EXPECT_EQ(error->code, 2);
  EXPECT_EQ(sub_error(*error).message, korvane::u8string(dir.file("gone")));
  EXPECT_FALSE(gone->set_properties({{property_id::content_modification_date, item_date_from_microseconds(0)}}, &error));
  EXPECT_EQ(error->code, 2);
}

TEST_F(ItemPropertiesTest, EachErrorNamesItsOwnItem) {
  Item other = make_item(path_type(dir.file("other")), false);
  qmtest::write_file(dir.file("other"), "");
  std::shared_ptr<Error> first, second;
  // An empty value is refused with -3. Both errors are held at once because, if the two items
  // shared one record, the second refusal would overwrite the path in the first.
  item->set_property(boost::any(), property_id::is_hidden, &first);
  other->set_property(boost::any(), property_id::is_hidden, &second);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->code, -3);
  EXPECT_EQ(sub_error(*first).message, korvane::u8string(dir.file("file")));
  EXPECT_EQ(sub_error(*second).message, korvane::u8string(dir.file("other")));
}

TEST_F(ItemPropertiesTest, ANotImplementedWriteCountsAsDoneAndIsReported) {
  std::shared_ptr<Error> error;
  // True together with an error: a caller that looks at the result alone does not learn that the
  // date was not written.
  EXPECT_TRUE(item->set_property(item_date_from_microseconds(0), property_id::creation_date, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, -2);

  property_values values = {{property_id::creation_date, item_date_from_microseconds(0)},
                            {property_id::content_modification_date, item_date_from_microseconds(5000000)}};
  error.reset();
  EXPECT_TRUE(item->set_properties(values, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, korvane::u8string("One or more property changes failed."));
  EXPECT_EQ(unset_ids(*error).count(property_id::creation_date), 1u);
  // The supported property in the same set was still written.
  EXPECT_EQ(modification_us(), 5000000);
}

TEST_F(ItemPropertiesTest, AReadOnlyIdRefusesTheWholeSetBeforeAnyWrite) {
  int64_t before = modification_us();
  // The date is writable on its own, so an unchanged file time shows that the ids are checked
  // before the first write. The number in the message is that of item_type, the read-only one.
  property_values values = {{property_id::content_modification_date, item_date_from_microseconds(5000000)},
                            {property_id::item_type, property_id::is_file}};
  try {
    item->set_properties(values, nullptr);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Property is readonly: 22");
  }
  EXPECT_EQ(modification_us(), before);
  // The free function has to refuse in the same way, also without writing.
  EXPECT_THROW(set_item_properties(item, values, nullptr), std::invalid_argument);
  EXPECT_EQ(modification_us(), before);
}

TEST_F(ItemPropertiesTest, TheFlagsWordWinsOverItsOwnBitsInOneSet) {
  // is_hidden and is_excluded_from_backup ask for bits that the word written with them clears.
  std::shared_ptr<Error> error;
  property_values values = {{property_id::attribute_flags, AttributeFlags{0}},
                            {property_id::is_hidden, true},
                            {property_id::is_excluded_from_backup, true}};
  EXPECT_TRUE(item->set_properties(values, &error)) << (error ? error->message.str() : "");
  EXPECT_FALSE(error);
  // The word is read back from the item, so the check covers what was stored and not just the
  // result of the call.
  uint32_t word = boost::any_cast<AttributeFlags>(item->get_property(property_id::attribute_flags, nullptr)).word;
  EXPECT_EQ(word & (flag_hidden | flag_no_dump), 0u);

  // A link cannot carry the no-dump bit: written on its own it is refused, so a set that wrote
  // it before the word would fail although the word alone is fine.
  ASSERT_EQ(symlink("file", dir.file("link").c_str()), 0);
  Item link = make_item(path_type(dir.file("link")), false);
  EXPECT_FALSE(link->set_property(true, property_id::is_excluded_from_backup, nullptr));
  error.reset();
  EXPECT_TRUE(link->set_properties({{property_id::attribute_flags, AttributeFlags{0}},
                                    {property_id::is_excluded_from_backup, true}},
                                   &error));
  EXPECT_FALSE(error);
}

TEST_F(ItemPropertiesTest, AFailedWriteFailsTheSet) {
  std::shared_ptr<Error> error;
  property_values values = {{property_id::is_immutable, true},
                            {property_id::content_modification_date, item_date_from_microseconds(7000000)}};
  EXPECT_FALSE(item->set_properties(values, &error));
  ASSERT_TRUE(error);
  // The outer code differs from the cause: the errno value for the refused property is found only
  // in the map.
  EXPECT_EQ(error->code, -2);
  EXPECT_EQ(unset_ids(*error).at(property_id::is_immutable).code, EOPNOTSUPP);
  // One failed write makes the result false but does not undo or prevent the other, so a false
  // result does not mean that nothing changed.
  EXPECT_EQ(modification_us(), 7000000);
}

}  // namespace
}  // namespace KV::FS
