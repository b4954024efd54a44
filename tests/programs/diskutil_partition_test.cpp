// The arguments of partitionDisk and the layout made from them, without a disk.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "programs/diskutil/partition_plan.h"
#include "programs/diskutil/partition_request.h"

namespace {

using diskutil::partition_request;
using diskutil::partition_size;
using diskutil::planned_partition;

// Each row gives a text, whether it parses, and the size expected from it. Suffixes are powers of
// ten in either letter case, so 512K is 512000 bytes, not 524288. A bare number counts bytes.
TEST(PartitionSize, DecimalUnitsAndTheRest) {
  struct Case {
    const char* text;
    bool valid;
    bool rest;
    // This is compared for the rest as well, so a parsed "R" must leave its byte count at 0.
    uint64_t bytes;
  };
  // The last three rows sit around the 64-bit limit. 2^64 - 1 is accepted and 2^64 is refused as a
  // number. 18446745 fits easily, but times 10^12 it is 18446745000000000000, just above 2^64, so
  // the multiplication needs its own overflow check. For 1.0000000000001T the fraction adds a
  // tenth of a byte, which is cut off.
  const Case cases[] = {
      {"3GB", true, false, 3000000000ull},
      {"3G", true, false, 3000000000ull},
      {"3gb", true, false, 3000000000ull},
      {"200MB", true, false, 200000000ull},
      {"512K", true, false, 512000ull},
      {"2TB", true, false, 2000000000000ull},
      {"4096", true, false, 4096ull},
      {"4096B", true, false, 4096ull},
      {"1.5GB", true, false, 1500000000ull},
      {"0.001K", true, false, 1ull},
      {"1.0000000000001T", true, false, 1000000000000ull},  // digits past a byte are dropped
      {"R", true, true, 0},
      {"r", true, true, 0},
      {"", false, false, 0},
      {"GB", false, false, 0},
      {"-3GB", false, false, 0},
      {"3XB", false, false, 0},
      {"3GiB", false, false, 0},
      {"3 GB", false, false, 0},
      {"1.GB", false, false, 0},
      {".5GB", false, false, 0},
      {"RR", false, false, 0},
      {"18446744073709551616", false, false, 0},  // 2^64
      {"18446744073709551615", true, false, 18446744073709551615ull},
      {"18446745T", false, false, 0},             // over 2^64 bytes once multiplied
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<partition_size> size = diskutil::parse_partition_size(c.text);
    // A fatal check, because the lines below dereference the optional and an empty one must not
    // get that far.
    ASSERT_EQ(size.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(size->rest, c.rest);
    EXPECT_EQ(size->bytes, c.bytes);
  }
}

TEST(PartitionRequest, ReadsTheToolsLayout) {
  partition_request r;
  std::string error;
  // After disk, count and scheme come three arguments for each volume: format, name and size. A
  // count of 2 therefore needs exactly six more, and a name may contain a space because it is an
  // argument of its own.
  ASSERT_TRUE(diskutil::parse_partition_request(
      {"/dev/sdb", "2", "GPT", "hfs+", "Ondavia", "3GB", "JHFS+", "Ondavia Storage", "R"}, r, error))
      << error;
  EXPECT_EQ(r.disk, "/dev/sdb");
  // Indexing the volumes below is only valid with both present, so a wrong count ends the test
  // here.
  ASSERT_EQ(r.volumes.size(), 2u);
  EXPECT_EQ(r.volumes[0].format, diskutil::volume_format::hfs_plus);
  EXPECT_EQ(r.volumes[0].name, "Ondavia");
  EXPECT_EQ(r.volumes[0].size.bytes, 3000000000ull);
  EXPECT_EQ(r.volumes[1].format, diskutil::volume_format::journaled_hfs_plus);
  EXPECT_EQ(r.volumes[1].name, "Ondavia Storage");
  EXPECT_TRUE(r.volumes[1].size.rest);
}

TEST(PartitionRequest, RefusesWhatItCannotCarryOut) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;  // part of the error
  };
  // The count is judged before the arguments behind it. "128" with nothing following must report
  // the volume count, not a mismatch in the number of arguments. With the EFI partition that the
  // plan puts first, 128 volumes would need 129 entries, one more than the table in room_of holds.
  // In the mismatch rows, a count of 2 calls for six arguments and gets three.
  const Case cases[] = {
      {"nothing", {}, "expected DISK COUNT GPT"},
      {"count not a number", {"sdb", "two", "GPT", "hfs+", "A", "R"}, "volume count"},
      {"count zero", {"sdb", "0", "GPT"}, "volume count"},
      {"count too large", {"sdb", "128", "GPT"}, "volume count"},
      {"count larger than int", {"sdb", "99999999999999999999", "GPT"}, "volume count"},
      {"other scheme", {"sdb", "1", "MBR", "hfs+", "A", "R"}, "unsupported partition scheme \"MBR\""},
      {"fewer volumes than counted", {"sdb", "2", "GPT", "hfs+", "A", "R"}, "the count says 2, but 3 arguments follow"},
      {"more arguments than counted", {"sdb", "1", "GPT", "hfs+", "A", "R", "extra"}, "the count says 1, but 4 arguments follow"},
      {"unknown format", {"sdb", "1", "GPT", "ext4", "A", "R"}, "unsupported format \"ext4\""},
      {"bad size", {"sdb", "1", "GPT", "hfs+", "A", "3XB"}, "invalid size \"3XB\""},
      {"empty name", {"sdb", "1", "GPT", "hfs+", "", "R"}, "needs a name"},
      {"two rests", {"sdb", "2", "GPT", "hfs+", "A", "R", "hfs+", "B", "R"}, "only one volume"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    partition_request r;
    std::string error;
    EXPECT_FALSE(diskutil::parse_partition_request(c.args, r, error));
    // Only a part of the message is matched, so the wording around it can change without breaking
    // the row.
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

// Gives the plan tests their input through the real parser. The check is EXPECT because gtest's
// ASSERT macros can't be used in a function that returns a value; after a failure the caller still
// gets whatever the parser left in the request.
partition_request request_of(const std::vector<std::string>& args) {
  partition_request r;
  std::string error;
  EXPECT_TRUE(diskutil::parse_partition_request(args, r, error)) << error;
  return r;
}

// The room of an empty GPT on a disk of `bytes` with 1 MiB alignment, as libfdisk gives it.
diskutil::disk_room room_of(uint64_t bytes, uint64_t sector_size) {
  // 32 sectors of 512 bytes, or 4 of 4096.
  const uint64_t entries = 16384 / sector_size;  // 128 entries of 128 bytes
  diskutil::disk_room room;
  room.sector_size = sector_size;
  // Sector 0 holds the protective MBR and sector 1 the header, with the entries after them. That
  // makes 34 the first usable sector at 512 bytes and 6 at 4096.
  room.first_usable = 2 + entries;
  // The backup header takes the last sector and the backup entries lie before it. For 1000000000
  // bytes in 512-byte sectors this is 1953125 - 2 - 32 = 1953091, and the sector itself is still
  // usable.
  room.last_usable = bytes / sector_size - 2 - entries;
  room.grain = (1 << 20) / sector_size;
  return room;
}

TEST(PartitionPlan, EfiFirstThenTheVolumesWithTheRestLast) {
  // Positions in the plan are counted in sectors, so both sector sizes must give the same layout
  // in bytes.
  for (uint64_t sector : {512ull, 4096ull}) {
    SCOPED_TRACE(sector);
    const diskutil::disk_room room = room_of(1000000000ull, sector);
    std::vector<planned_partition> plan;
    std::string error;
    ASSERT_TRUE(diskutil::plan_partitions(
        request_of({"sdb", "2", "GPT", "hfs+", "Ondavia", "300MB", "hfs+", "Ondavia Storage", "R"}), room, plan, error))
        << error;
    ASSERT_EQ(plan.size(), 3u);
    const uint64_t mib = (1 << 20) / sector;
    EXPECT_TRUE(plan[0].efi);
    EXPECT_EQ(plan[0].name, "EFI System Partition");
    EXPECT_EQ(plan[0].type_guid, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
    // The first usable sector, 34 or 6, is rounded up to the first alignment step, 2048 or 256.
    EXPECT_EQ(plan[0].start, mib);
    EXPECT_EQ(plan[0].size, 200 * mib);

    EXPECT_FALSE(plan[1].efi);
    EXPECT_EQ(plan[1].volume, 0u);
    EXPECT_EQ(plan[1].name, "Ondavia");
    EXPECT_EQ(plan[1].type_guid, "48465300-0000-11AA-AA11-00306543ECAC");
    // One MiB ahead of the EFI partition plus its 200 MiB.
    EXPECT_EQ(plan[1].start, 201 * mib);
    // At 512 bytes, 585937.5 sectors become 585937; the size is rounded down and not stretched to
    // the alignment.
    EXPECT_EQ(plan[1].size, 300000000ull / sector);  // whole sectors of the decimal size

    EXPECT_EQ(plan[2].volume, 1u);
    EXPECT_EQ(plan[2].name, "Ondavia Storage");
    EXPECT_EQ(plan[2].start % mib, 0u);
    EXPECT_GE(plan[2].start, plan[1].start + plan[1].size);
    // The rest reaches to within one alignment step of the table's end, never past it.
    EXPECT_LE(plan[2].start + plan[2].size, room.last_usable + 1);
    // Together with the check above, this leaves a gap of less than one alignment step behind the
    // rest.
    EXPECT_GT(plan[2].start + plan[2].size + mib, room.last_usable + 1);
  }
}

// A rest in the middle can be sized only once the volumes behind it have their room set aside.
// Small must keep its full 195312 sectors and still end inside the table.
TEST(PartitionPlan, TheRestCanComeBeforeFixedVolumes) {
  const diskutil::disk_room room = room_of(1000000000ull, 512);
  std::vector<planned_partition> plan;
  std::string error;
  ASSERT_TRUE(diskutil::plan_partitions(request_of({"sdb", "2", "GPT", "hfs+", "Big", "R", "hfs+", "Small", "100MB"}),
                                        room, plan, error))
      << error;
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[2].size, 100000000ull / 512);
  EXPECT_GE(plan[2].start, plan[1].start + plan[1].size);
  EXPECT_LE(plan[2].start + plan[2].size, room.last_usable + 1);
}

TEST(PartitionPlan, RefusesADiskTooSmall) {
  struct Case {
    const char* name;
    uint64_t disk_bytes;
    std::vector<std::string> args;
    const char* message;
  };
  // The second row is close to the edge: 212000000 bytes give 414028 as the last usable sector,
  // and the EFI partition ends before sector 411648. The 2381 sectors left are more than one
  // alignment step, yet too few for a volume. In the last row the disk has ample room, so the
  // error must name the minimum instead.
  const Case cases[] = {
      {"fixed volumes past the end", 1000000000ull, {"sdb", "1", "GPT", "hfs+", "A", "3GB"}, "too small"},
      {"no room left for the rest", 212000000ull, {"sdb", "1", "GPT", "hfs+", "A", "R"}, "too small"},
      {"not even the EFI partition", 100000000ull, {"sdb", "1", "GPT", "hfs+", "A", "R"}, "too small"},
      {"volume below the minimum", 1000000000ull, {"sdb", "1", "GPT", "hfs+", "A", "1MB"}, "smaller than the minimum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<planned_partition> plan;
    std::string error;
    EXPECT_FALSE(diskutil::plan_partitions(request_of(c.args), room_of(c.disk_bytes, 512), plan, error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

}  // namespace
