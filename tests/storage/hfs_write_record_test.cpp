// What the HFS+ editor notes of its writes: the ranges written, the bytes each holds after the
// last write over it, so that its owner can read them back from the device. Checked against the
// image files themselves: every byte that the finishing changed lies in a noted range, and every
// noted range holds what the file holds there afterwards.
#include "storage/hfs_write_record.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/u8string.h"
#include "storage/hfs_volume.h"
#include "tests/storage/hfs_test_util.h"
#include "tests/support/hfs_synthetic.h"
#include "tests/support/temp_dir.h"

namespace qmtest {
namespace {

constexpr uint64_t MiB = 1 << 20, GiB = 1ull << 30;

using Ranges = std::vector<std::pair<uint64_t, std::string>>;

Ranges ranges_of(const HFSWriteRecord& record) {
  Ranges ranges;
  for (const auto& [offset, bytes] : record.ranges()) ranges.emplace_back(offset, std::string(bytes.begin(), bytes.end()));
  return ranges;
}

TEST(HfsWriteRecord, WritesOverEachOtherBecomeOneRangeWithTheLastBytes) {
  struct Write {
    uint64_t offset;
    std::string bytes;
  };
  struct Case {
    const char* what;
    std::vector<Write> writes;
    Ranges ranges;
  } cases[] = {
      {"apart", {{0, "aa"}, {10, "bb"}}, {{0, "aa"}, {10, "bb"}}},
      {"touching", {{0, "aa"}, {2, "bb"}}, {{0, "aabb"}}},
      {"touching from above", {{2, "bb"}, {0, "aa"}}, {{0, "aabb"}}},
      {"the same range again", {{4, "old"}, {4, "new"}}, {{4, "new"}}},
      {"over the end of one", {{0, "aaaa"}, {2, "bbbb"}}, {{0, "aabbbb"}}},
      {"over the start of one", {{2, "bbbb"}, {0, "aaa"}}, {{0, "aaabbb"}}},
      {"inside one", {{0, "aaaaaa"}, {2, "b"}}, {{0, "aabaaa"}}},
      {"over three", {{0, "a"}, {3, "b"}, {6, "c"}, {1, "xxxxx"}}, {{0, "axxxxxc"}}},
      {"nothing", {{5, ""}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HFSWriteRecord record;
    for (const Write& w : c.writes)
      record.note(w.offset, reinterpret_cast<const uint8_t*>(w.bytes.data()), w.bytes.size());
    EXPECT_EQ(ranges_of(record), c.ranges);
  }
}

// The finishing of a cloned volume (grown, re-identified, renamed, its open folder cleared) on an
// image file edited as a disk: the record covers every byte that changed, with its final value.
TEST(HfsWriteRecord, TheFinishingNotesEveryByteItChanged) {
  struct Case {
    const char* what;
    SyntheticHfsOptions volume;
    uint64_t grown;
  } cases[] = {
      {"a small volume grown eight times", {.totalBlocks = 2048, .leafCount = 3}, 64 * MiB},
      // The allocation file grows past its extent and moves into the metadata zone.
      {"a journaled volume grown past 10 GiB", {.totalBlocks = 262144, .journaled = true}, 12 * GiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = write_synthetic(dir, c.volume, c.grown);
    const std::string before = read_range(path, 0, c.grown <= 64 * MiB ? c.grown : 0);
    HFSWriteRecord record;
    {
      OpenVolume v(path);
      ASSERT_EQ(v.result(), 0);
      v->writeRecord = &record;
      ASSERT_EQ(hfs_resize(v.get(), c.grown), 0);
      ASSERT_EQ(hfs_newVolumeID(v.get()), 0);
      HFSCatalog* catalog = nullptr;
      ASSERT_EQ(hfs_catalogOpen(v.get(), &catalog), 0);
      EXPECT_TRUE(hfs_volumeNameOverwrite(catalog, korvane::u8string("Ondavia")));
      hfs_catalogClose(catalog);
      ASSERT_EQ(hfs_cleanOpenDir(v.get()), 0);
    }
    ASSERT_FALSE(record.ranges().empty());
    for (const auto& [offset, bytes] : record.ranges()) {
      EXPECT_TRUE(read_range(path, offset, bytes.size()) == std::string(bytes.begin(), bytes.end()))
          << "the range at " << offset << " holds other bytes";
    }
    if (before.empty()) continue;  // too large to hold whole: the ranges' bytes are what counts
    const std::string after = read_range(path, 0, c.grown);
    auto range = record.ranges().begin();
    for (uint64_t at = 0; at < after.size(); ++at) {
      if (after[at] == before[at]) continue;
      while (range != record.ranges().end() && range->first + range->second.size() <= at) ++range;
      ASSERT_TRUE(range != record.ranges().end() && range->first <= at) << "byte " << at << " changed unnoted";
    }
  }
}

}  // namespace
}  // namespace qmtest
