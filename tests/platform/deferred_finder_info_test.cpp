// File-manager information kept in a mount's record until the unmount.
#include "platform/volumes/deferred_finder_info.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

namespace volumes = platform::volumes;

// Marks both ends of the 32 bytes and leaves the rest zero, so a value that was cut short or
// shifted would not compare equal.
volumes::finder_info_bytes info_with(uint8_t first, uint8_t last) {
  volumes::finder_info_bytes info{};
  info[0] = first;
  info[31] = last;
  return info;
}

TEST(DeferredFinderInfo, KeepsTheLastValuePerItemUntilTheRecordIsForgotten) {
  qmtest::TempDir dir;
  const std::string records = dir.file("records");
  const std::string mount_point = "/media/Some Volume";
  volumes::mount_record record(records, mount_point);
  volumes::volume_error error;
  ASSERT_TRUE(record.save(true, error)) << error.message;

  // Item 18 is given twice, with item 2 in between, to show both that the later value replaces the
  // earlier and that the order of the calls does not matter.
  ASSERT_TRUE(volumes::defer_finder_info(mount_point, 18, info_with(1, 0xFF), error, records)) << error.message;
  ASSERT_TRUE(volumes::defer_finder_info(mount_point, 2, info_with(0, 0x04), error, records)) << error.message;
  ASSERT_TRUE(volumes::defer_finder_info(mount_point, 18, info_with(2, 0x00), error, records)) << error.message;
  // Another mount point's items are its own.
  EXPECT_EQ(volumes::find_deferred_finder_info("/media/Other", 18, records), std::nullopt);
  EXPECT_EQ(volumes::find_deferred_finder_info(mount_point, 18, records), info_with(2, 0x00));
  // An item with nothing kept gives nullopt, which is different from an information of all zeros.
  EXPECT_EQ(volumes::find_deferred_finder_info(mount_point, 3, records), std::nullopt);

  std::vector<volumes::deferred_finder_info> all = volumes::deferred_finder_infos(record);
  // Two items from three calls, listed by rising item number and not in the order they were given.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].item_id, 2u);
  EXPECT_EQ(all[0].info, info_with(0, 0x04));
  EXPECT_EQ(all[1].item_id, 18u);
  EXPECT_EQ(all[1].info, info_with(2, 0x00));

  record.forget();
  EXPECT_TRUE(volumes::deferred_finder_infos(record).empty());
  // Forgetting drops the whole record, not just the items kept in it.
  EXPECT_FALSE(record.created_folder());

  // A new mount on the same place starts with nothing kept, whatever an earlier one left.
  ASSERT_TRUE(volumes::defer_finder_info(mount_point, 18, info_with(3, 3), error, records)) << error.message;
  // Saving is what clears the item kept just above; the record object itself is the same one as
  // before.
  ASSERT_TRUE(record.save(false, error)) << error.message;
  EXPECT_TRUE(volumes::deferred_finder_infos(record).empty());
}

// Many items at once join what was kept before; one that is no catalog item keeps none of them.
TEST(DeferredFinderInfo, ManyItemsJoinWhatWasKeptOrNoneIs) {
  qmtest::TempDir dir;
  const std::string records = dir.file("records");
  volumes::mount_record record(records, "/media/V");
  volumes::volume_error error;
  ASSERT_TRUE(record.save(false, error)) << error.message;
  ASSERT_TRUE(volumes::defer_finder_info("/media/V", 7, info_with(7, 7), error, records)) << error.message;
  // Item 7 replaces the value kept before, while 30 and 12 are new and come out of order, so the
  // list below also shows the sorting.
  ASSERT_TRUE(volumes::defer_finder_infos("/media/V", {{7, info_with(8, 8)}, {30, info_with(30, 0)}, {12, info_with(12, 1)}},
                                          error, records))
      << error.message;
  // Item 40 is valid and comes first, yet it must not be kept: the three items counted below are
  // those from the earlier calls. 1 << 32 is 4294967296, one more than 32 bits can hold.
  EXPECT_FALSE(volumes::defer_finder_infos("/media/V", {{40, info_with(40, 0)}, {1ull << 32, info_with(1, 1)}}, error, records));
  EXPECT_EQ(error.code, EINVAL);
  std::vector<volumes::deferred_finder_info> all = volumes::deferred_finder_infos(record);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].item_id, 7u);
  EXPECT_EQ(all[0].info, info_with(8, 8));
  EXPECT_EQ(all[1].item_id, 12u);
  EXPECT_EQ(all[2].item_id, 30u);
  EXPECT_EQ(all[2].info, info_with(30, 0));
}

TEST(DeferredFinderInfo, RefusesWhatIsNoCatalogItemAndSkipsDamagedLines) {
  qmtest::TempDir dir;
  const std::string records = dir.file("records");
  volumes::mount_record record(records, "/media/V");
  volumes::volume_error error;
  ASSERT_TRUE(record.save(false, error));
  // Zero and 1 << 32 lie just outside the two ends of the accepted range.
  EXPECT_FALSE(volumes::defer_finder_info("/media/V", 0, {}, error, records));
  EXPECT_EQ(error.code, EINVAL);
  EXPECT_FALSE(volumes::defer_finder_info("/media/V", 1ull << 32, {}, error, records));
  EXPECT_EQ(error.code, EINVAL);
  // A good line is an item number and 64 hex digits, two for each of the 32 bytes. Only the first
  // qualifies; the others have no number, 62 digits, a number beyond 32 bits, and a last digit
  // that is not hex. Each is skipped by itself without spoiling the rest.
  qmtest::write_file(record.deferred_finder_info_file(),
                     "5 " + std::string(64, 'a') + "\n"
                     "x " + std::string(64, 'a') + "\n"
                     "6 " + std::string(62, 'a') + "\n"
                     "4294967296 " + std::string(64, 'a') + "\n"
                     "7 " + std::string(63, 'a') + "z\n");
  std::vector<volumes::deferred_finder_info> all = volumes::deferred_finder_infos(record);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].item_id, 5u);
  // Two digits 'a' make one byte, 0xAA.
  EXPECT_EQ(all[0].info[0], 0xAA);
}

}  // namespace
