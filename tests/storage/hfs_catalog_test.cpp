// Walking the catalog and renaming the volume, on image files.
#include <gtest/gtest.h>

#include "foundation/u8string.h"
#include "storage/hfs_volume.h"
#include "tests/storage/hfs_test_util.h"
#include "tests/support/hfs_synthetic.h"
#include "tests/support/temp_dir.h"

namespace qmtest {
namespace {

// Each test builds a synthetic volume, writes it to an image file and goes through the real
// catalog code on that file, so results are judged from the bytes on disk.
class HfsCatalogTest : public ::testing::Test {
 protected:
  // The file name is fixed, so a second call in one test replaces the image of the first.
  std::string write(const SyntheticHfs& volume) {
    std::string path = dir_.file("volume.img");
    volume.write(path);
    return path;
  }
  // Renames the volume at `path`; the rename's answer.
  static bool rename(const std::string& path, const char* name, int flags = O_RDWR) {
    OpenCatalog catalog(path, flags);
    EXPECT_EQ(catalog.result(), 0);
    // EXPECT_EQ lets the function go on after a failed open, so the pointer is tested before it is
    // used.
    return catalog.get() && hfs_volumeNameOverwrite(catalog.get(), korvane::u8string(name));
  }
  TempDir dir_;
};

// The copies of the root folder's name as stored on disk. `index` stays empty when the catalog's
// root node is itself the leaf.
struct RootNames {
  std::u16string folder, thread, index;
};

// Record 0 of the leaf holds the name in its key, record 1 holds it in its data, hence the two
// different readers.
RootNames root_names(const std::string& image, const SyntheticHfs& v) {
  RootNames names;
  names.folder = key_name(image, record_at(image, v, v.folderLeaf, 0));
  names.thread = thread_name(image, record_at(image, v, v.folderLeaf, 1));
  if (v.rootNode != v.folderLeaf) names.index = key_name(image, record_at(image, v, v.rootNode, 0));
  return names;
}

TEST_F(HfsCatalogTest, RenameKeepsTheStoredLengthInEveryRecordNamingTheRoot) {
  struct Case {
    const char* what;
    std::u16string oldName;
    const char* newName;
    std::u16string stored;
  };
  // The old name's length in UTF-16 units fixes the stored length. "Abcd" has 4 units: "Caf" takes
  // 3, and the decomposed last letter needs 2 where 1 is left, so a space fills it. A Hangul
  // syllable of 3 units cannot enter "xy" at all, which leaves two spaces.
  const Case cases[] = {
      {"shorter: padded with spaces", u"Recovery Volume!", "Ondavia", u"Ondavia         "},
      {"longer: cut", u"Short", "Ondavia Rescue", u"Ondav"},
      {"composed input is stored decomposed", u"Old Name", "Caf\u00e9", u"Cafe\u0301   "},
      {"a character is dropped whole, not split", u"Abcd", "Caf\u00e9", u"Caf "},
      {"a syllable of three decomposed units is dropped whole", u"xy", "\ud55c\uad6d", u"  "},
      {"characters without decomposition", u"Volume", "\u65e5\u672c\u8a9e", u"\u65e5\u672c\u8a9e   "},
      {"an empty name gives spaces", u"abc", "", u"   "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SyntheticHfsOptions o;
    o.volumeName = c.oldName;
    o.leafCount = 3;  // an index level whose first key names the root folder too
    SyntheticHfs v = make_synthetic_hfs(o);
    std::string path = write(v);
    ASSERT_TRUE(rename(path, c.newName));
    RootNames names = root_names(read_file(path), v);
    EXPECT_TRUE(names.folder == c.stored);
    EXPECT_TRUE(names.thread == c.stored);
    EXPECT_TRUE(names.index == c.stored);
  }
}

TEST_F(HfsCatalogTest, RenameChangesNothingButTheNames) {
  SyntheticHfsOptions o;
  o.volumeName = u"Sixteen units ok";
  SyntheticHfs v = make_synthetic_hfs(o);
  std::string path = write(v);
  std::string before = read_file(path);
  ASSERT_TRUE(rename(path, "New Name"));
  std::string after = read_file(path);
  ASSERT_EQ(after.size(), before.size());
  // The name follows the key length (2 bytes), the parent ID (4) and the name length (2).
  const uint64_t folderName = record_at(before, v, v.folderLeaf, 0) + 8;
  const uint64_t threadRecord = record_at(before, v, v.folderLeaf, 1);
  // Skips the key length field and the key, then the record type (2), a reserved field (2), the
  // parent ID (4) and the name length (2).
  const uint64_t threadName = threadRecord + 2 + be16(before, threadRecord) + 10;
  for (uint64_t i = 0; i < before.size(); ++i) {
    // 16 units of 2 bytes make 32. Just these two ranges may differ; a changed checksum, date or
    // count elsewhere would fail the test.
    const bool inName = (i >= folderName && i < folderName + 32) || (i >= threadName && i < threadName + 32);
    if (!inName && before[i] != after[i]) FAIL() << "byte " << i << " changed";
  }
}

// The catalog opens on a read-only descriptor, so the failure has to come from the write and must
// reach the caller.
TEST_F(HfsCatalogTest, RenameFailsWhenTheNodeCannotBeWritten) {
  SyntheticHfs v = make_synthetic_hfs({});
  std::string path = write(v);
  std::string before = file_digest(path);
  EXPECT_FALSE(rename(path, "Ondavia", O_RDONLY));
  EXPECT_EQ(file_digest(path), before);
}

TEST_F(HfsCatalogTest, NodeSizesOtherThanPowersOfTwoFrom4096To32768AreRefused) {
  SyntheticHfs v = make_synthetic_hfs({});
  std::string image = v.image();
  // Below the range, inside it but not a power of two (6144, 12288), and the largest value the
  // field can hold.
  for (uint16_t nodeSize : {0, 512, 2048, 6144, 12288, 65535}) {
    SCOPED_TRACE(nodeSize);
    // The node size lies 18 bytes into the header record, which follows the 14-byte node
    // descriptor.
    put_be16(image, v.node_offset(0) + 32, nodeSize);
    std::string path = dir_.file("nodes.img");
    write_file(path, image);
    OpenCatalog catalog(path);
    EXPECT_EQ(catalog.result(), EINVAL);
    EXPECT_EQ(catalog.get(), nullptr);
  }
}

// 4096-byte nodes in 8192-byte blocks: node 3 is the second half of catalog block 1.
TEST_F(HfsCatalogTest, ReadsNodesSmallerThanAnAllocationBlock) {
  SyntheticHfsOptions o;
  o.blockSize = 8192;
  o.leafCount = 3;
  SyntheticHfs v = make_synthetic_hfs(o);
  std::string path = write(v);
  OpenCatalog catalog(path);
  ASSERT_EQ(catalog.result(), 0);
  uint8_t* node = hfs_catalogReadNode(catalog.get(), 3);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(node), 4096), read_range(path, v.node_offset(3), 4096));
}

TEST_F(HfsCatalogTest, WalkVisitsEveryRecordDepthFirst) {
  SyntheticHfsOptions o;
  o.leafCount = 4;
  SyntheticHfs v = make_synthetic_hfs(o);
  std::string path = write(v);
  OpenCatalog catalog(path);
  ASSERT_EQ(catalog.result(), 0);
  std::vector<std::pair<uint32_t, bool>> seen;
  int result = catalog.walk([&](const WalkNode& n, const WalkKey& k) {
    seen.emplace_back(n.number, k.first);
    return false;
  });
  EXPECT_EQ(result, 0);
  // A node's records all come before its children: the root's four, then those of leaves 1 to 4.
  // The flag is true at the first record of each node.
  const std::vector<std::pair<uint32_t, bool>> expected = {
      {5, true}, {5, false}, {5, false}, {5, false}, {1, true}, {1, false}, {2, true}, {2, false},
      {2, false}, {3, true}, {3, false}, {3, false}, {4, true}, {4, false}, {4, false}};
  EXPECT_EQ(seen, expected);

  int calls = 0;
  // The sixth record is the last of leaf 1, so stopping here also shows that leaves 2 to 4 are not
  // entered.
  catalog.walk([&](const WalkNode&, const WalkKey&) { return ++calls == 6; });
  EXPECT_EQ(calls, 6);  // a true answer ends the whole walk
}

TEST_F(HfsCatalogTest, ARecordOffsetIntoTheOffsetTableIsLoggedOnceAndSkipped) {
  SyntheticHfsOptions o;
  o.leafCount = 2;
  SyntheticHfs v = make_synthetic_hfs(o);
  std::string image = v.image();
  // Record 0 of the second leaf points at its own offset entry.
  const uint64_t leaf = v.node_offset(2);
  // Offsets are stored backwards from the node's end, so record 0's entry is its last two bytes;
  // in a 4096-byte node that is offset 4094.
  put_be16(image, leaf + v.nodeSize - 2, static_cast<uint16_t>(v.nodeSize - 2));
  std::string path = dir_.file("offsets.img");
  write_file(path, image);
  OpenCatalog catalog(path);
  ASSERT_EQ(catalog.result(), 0);
  CapturedLog log;
  int leafRecords = 0;
  catalog.walk([&](const WalkNode& n, const WalkKey&) {
    leafRecords += n.number == 2;
    return false;
  });
  // Leaf 2 has three records; the other two are still visited after the bad one.
  EXPECT_EQ(leafRecords, 2);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "HFS catalog corruption: invalid key offset " +
                                std::to_string(v.nodeSize - 2) + " for record 0");
}

// Index links that lead back up, or deeper than any real catalog: an error, not a hang or crash.
TEST_F(HfsCatalogTest, LoopingOrBottomlessCatalogsEndTheWalkWithAnError) {
  SyntheticHfsOptions o;
  o.leafCount = 20;
  SyntheticHfs v = make_synthetic_hfs(o);
  const std::string original = v.image();
  // An index record's data, the child's node number, starts after the key length field and the
  // key.
  auto child_pointer = [&](const std::string& image, uint32_t node, int record) {
    const uint64_t at = record_at(image, v, node, record);
    return at + 2 + be16(image, at);
  };

  std::string selfLoop = original;
  // The root's fourth link leads back to the root.
  put_be32(selfLoop, child_pointer(selfLoop, v.rootNode, 3), v.rootNode);

  // Leaves 1 to 19 become index nodes, each leading to the next: 21 levels.
  std::string bottomless = original;
  for (uint32_t n = 1; n < 20; ++n) {
    const uint64_t node = v.node_offset(n);
    // Kind 0 marks an index node. With the record count set to 1 below, each node has a single way
    // down, and no node is repeated: only a limit on depth can end this walk.
    bottomless[node + 8] = 0;
    put_be16(bottomless, node + 10, 1);
    const uint64_t record = record_at(bottomless, v, n, 0);
    put_be32(bottomless, record + 2 + be16(bottomless, record), n + 1);
  }

  for (const auto& [what, image] : {std::pair{"loop", selfLoop}, std::pair{"too deep", bottomless}}) {
    SCOPED_TRACE(what);
    std::string path = dir_.file("loop.img");
    write_file(path, image);
    OpenCatalog catalog(path);
    // Opening succeeds on both images; the damage is met only on following the links.
    ASSERT_EQ(catalog.result(), 0);
    CapturedLog log;
    EXPECT_EQ(catalog.walk([](const WalkNode&, const WalkKey&) { return false; }), ELOOP);
    EXPECT_FALSE(hfs_volumeNameOverwrite(catalog.get(), korvane::u8string("Ondavia")));
  }
}

TEST(HfsOverwriteName, NeverWritesPastTheRoomOfItsRecord) {
  // A 2-byte length, room for 8 units, and 4 bytes behind them whose last one is a guard.
  uint8_t bytes[2 + 2 * 8 + 4] = {};
  bytes[1] = 8;  // stored length 8 units
  bytes[sizeof bytes - 1] = 0x5A;
  auto* stored = reinterpret_cast<HFSUniStr255*>(bytes);
  // 8 units need 2 + 16 = 18 bytes. The stored length decides, so 16 bytes are refused although
  // "Name" itself would fit.
  EXPECT_FALSE(hfs_overwriteName(stored, 2 + 2 * 7, korvane::u8string("Name")));
  EXPECT_EQ(bytes[2], 0);
  EXPECT_TRUE(hfs_overwriteName(stored, 2 + 2 * 8, korvane::u8string("Name")));
  EXPECT_EQ(bytes[3], 'N');
  EXPECT_EQ(bytes[sizeof bytes - 1], 0x5A);
  // The length becomes 0x0108. The 4096 bytes of room would hold 264 units, so the refusal rests
  // on the 255-unit limit alone.
  bytes[0] = 1;  // 264 units: more than any name holds
  EXPECT_FALSE(hfs_overwriteName(stored, 4096, korvane::u8string("Name")));
}

}  // namespace
}  // namespace qmtest
