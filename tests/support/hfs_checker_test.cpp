// The checker against real volumes (made by the platform's own formatter, inside the UDIF
// fixtures), against someone else's writer (xorriso) and against volumes damaged on purpose.
#include "tests/support/hfs_checker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "programs/hfsplus_format/hfsplus_format.h"
#include "tests/support/big_endian.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/hfs_fixtures.h"
#include "tests/support/hfs_volume_sources.h"
#include "tests/support/temp_dir.h"

namespace qmtest {
namespace {

// Reads and patches big-endian fields of an image; header fields in both copies.
class ImagePatch {
 public:
  // Opens the image for reading and writing and locates the catalog. The order matters: the
  // catalog's address needs the block size (header field 40), and the node size (field 18 of the
  // B-tree header record, after the 14-byte node descriptor) needs the catalog's address. The
  // volume must begin at byte 0 of the image.
  explicit ImagePatch(const std::string& path) : path_(path), io_(path, std::ios::in | std::ios::out | std::ios::binary) {
    io_.seekg(0, std::ios::end);
    size_ = static_cast<uint64_t>(io_.tellg());
    block_size_ = u32(1024 + 40);
    catalog_ = static_cast<uint64_t>(u32(1024 + 272 + 16)) * block_size_;
    node_size_ = u16(catalog_ + 14 + 18);
  }
  // Each half seeks for itself, so it does not matter which operand is evaluated first.
  uint32_t u32(uint64_t at) { return static_cast<uint32_t>(u16(at)) << 16 | u16(at + 2); }
  // Seeking before each access also lets one stream switch between reading and writing. A read
  // past the end leaves the missing bytes 0 and the stream failed, so later reads give 0 and later
  // writes are lost; callers must stay inside the image.
  uint16_t u16(uint64_t at) {
    uint8_t b[2] = {};
    io_.seekg(static_cast<std::streamoff>(at));
    io_.read(reinterpret_cast<char*>(b), 2);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
  }
  // Reads two bytes and keeps the first, so the address must not be that of the image's last byte.
  uint8_t u8(uint64_t at) { return static_cast<uint8_t>(u16(at) >> 8); }
  // The flush pushes the byte out at once, so a following read through the same stream sees it.
  // The wider writers are built on this one, high byte first.
  void put8(uint64_t at, uint8_t v) {
    io_.seekp(static_cast<std::streamoff>(at));
    io_.put(static_cast<char>(v));
    io_.flush();
  }
  void put16(uint64_t at, uint16_t v) {
    put8(at, static_cast<uint8_t>(v >> 8));
    put8(at + 1, static_cast<uint8_t>(v));
  }
  void put32(uint64_t at, uint32_t v) {
    put16(at, static_cast<uint16_t>(v >> 16));
    put16(at + 2, static_cast<uint16_t>(v));
  }
  // A volume header field, changed in the primary and the alternate copy alike.
  uint32_t header32(size_t field) { return u32(1024 + field); }
  // Keeps the two headers equal, so a case meant to show another fault does not also show a header
  // mismatch. Cases that want a mismatch write one copy directly with put16 or put32.
  void set_header32(size_t field, uint32_t v) {
    put32(1024 + field, v);
    put32(size_ - 1024 + field, v);
  }
  uint64_t size() const { return size_; }
  uint32_t block_size() const { return block_size_; }

  // Allocation bitmap (contiguous first extent).
  uint64_t bitmap_byte(uint64_t block) { return static_cast<uint64_t>(header32(112 + 16)) * block_size_ + block / 8; }
  // The highest bit stands for the lowest block: block 10 is bit 2 from the top of its byte, hence
  // a shift by 7 - 2 = 5.
  bool bit(uint64_t block) { return (u8(bitmap_byte(block)) >> (7 - block % 8)) & 1; }
  // Leaves the free count as it is. A caller that wants the bitmap and the count to stay in step
  // must change header field 48 as well.
  void set_bit(uint64_t block, bool on) {
    uint8_t b = u8(bitmap_byte(block));
    uint8_t mask = static_cast<uint8_t>(0x80 >> (block % 8));
    put8(bitmap_byte(block), on ? (b | mask) : (b & ~mask));
  }

  // Catalog nodes (the catalog is contiguous on volumes the formatter makes).
  uint64_t catalog_header(size_t field) { return catalog_ + 14 + field; }
  uint64_t node(uint32_t n) { return catalog_ + static_cast<uint64_t>(n) * node_size_; }
  uint32_t root_node() { return u32(catalog_header(2)); }
  uint32_t first_leaf() { return u32(catalog_header(10)); }
  // Record offsets are 16-bit entries stored backwards from the node's end. With 4096-byte nodes,
  // record 0's entry is at 4094 and record 1's at 4092; each holds a distance from the node's
  // start.
  uint64_t record(uint32_t n, unsigned i) { return node(n) + u16(node(n) + node_size_ - 2 * (i + 1)); }
  uint64_t record_offset_entry(uint32_t n, unsigned i) { return node(n) + node_size_ - 2 * (i + 1); }
  uint16_t records(uint32_t n) { return u16(node(n) + 10); }
  // A key is a 2-byte length followed by that many bytes, and the data comes straight after it. A
  // 16-byte key therefore puts the data 18 bytes into the record.
  uint64_t record_data(uint32_t n, unsigned i) { return record(n, i) + 2 + u16(record(n, i)); }
  // The leaf record (node, index) whose key is (parent, "") or whose data has `type`, first found.
  std::pair<uint32_t, unsigned> find_leaf_record(std::function<bool(uint64_t key, uint64_t data)> match) {
    // Follows the forward link in a node's first four bytes, which is 0 in the last leaf.
    for (uint32_t n = first_leaf(); n; n = u32(node(n))) {
      for (unsigned i = 0; i < records(n); ++i)
        if (match(record(n, i), record_data(n, i))) return {n, i};
    }
    // Fails the test without stopping it, so the caller goes on with record 0 of node 0, the
    // header node.
    ADD_FAILURE() << "no matching catalog record";
    return {0, 0};
  }

 private:
  std::string path_;
  std::fstream io_;
  uint64_t size_ = 0;
  // This and the two fields below are read once, in the constructor. Patching the header or the
  // node size afterwards does not move the addresses worked out from them, while the bitmap's
  // start is read afresh on each call.
  uint32_t block_size_ = 0;
  uint64_t catalog_ = 0;
  uint16_t node_size_ = 0;
};

// Formats one template volume for the whole suite and gives each test its own copies, so damage in
// one case cannot reach another and the costly formatting happens once.
class DamagedVolumes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string src = dir_->file("src");
      make_sample_tree(src, 12, 40);
    hfsplus::FormatOptions o;
    o.target = dir_->file("template.img");
    o.size = 12 << 20;
    o.block_size = 2048;
    o.catalog_node_size = 4096;
    o.journaled = true;
    o.bitmap_capacity = 256 << 20;
    o.source = src;
    hfsplus::FormatReport report;
    std::string error;
    ASSERT_TRUE(hfsplus::format_volume(o, report, error)) << error;
    // The cases need a root that is an index node with at least two records, and a first leaf that
    // is not the root. A catalog of a single leaf would have no index key to damage.
    ASSERT_GE(report.catalog_depth, 2u);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // A fresh copy of the template volume.
  std::string copy(const std::string& name) {
    std::string path = dir_->file(name);
    std::filesystem::copy_file(dir_->file("template.img"), path, std::filesystem::copy_options::overwrite_existing);
    return path;
  }
  static TempDir* dir_;
};
TempDir* DamagedVolumes::dir_ = nullptr;

// Checksum over the journal header's 44 bytes. Bytes 36 to 39 hold the checksum itself and count
// as 0, so the result does not depend on what is stored there. Starting from 0, the bytes 1 and 2
// give 1, then 0x100 ^ 3 = 0x103; the sum wraps at 32 bits and is inverted at the end.
uint32_t journal_checksum(const uint8_t* p) {
  uint32_t sum = 0;
  for (int i = 0; i < 44; ++i) sum = (sum << 8) ^ (sum + (i >= 36 && i < 40 ? 0 : p[i]));
  return ~sum;
}

// The baseline for the damage tests: were the template itself faulty, a problem found in a damaged
// copy would not prove that the damage caused it.
TEST_F(DamagedVolumes, TheUndamagedVolumeIsClean) {
  auto problems = check_hfsplus(copy("clean.img"));
  EXPECT_TRUE(problems.empty()) << describe(problems);
}

TEST_F(DamagedVolumes, EachDamageIsFound) {
  using K = HfsProblemKind;
  // Matches a file record (type 2) whose data fork, 88 bytes into the record, has at least one
  // block. An empty file has no extent to damage. The returned predicate refers to the patch,
  // which must outlive it.
  auto is_file = [](ImagePatch& p) {
    return [&p](uint64_t, uint64_t data) { return p.u16(data) == 2 && p.u32(data + 88 + 12) > 0; };
  };
  // One kind of damage, applied to its own fresh copy, and the problem kind that must be among
  // those reported.
  struct Case {
    const char* what;
    std::function<void(ImagePatch&)> damage;
    HfsProblemKind expect;
  } cases[] = {
      {"free count one too high", [](ImagePatch& p) { p.set_header32(48, p.header32(48) + 1); }, K::BitmapFreeCount},
      {"bit set past the last block", [](ImagePatch& p) { p.set_bit(p.header32(44) + 5, true); }, K::BitmapPastEnd},
      {"catalog's first block free in the bitmap",
       [](ImagePatch& p) {
         p.set_bit(p.header32(272 + 16), false);
         // Raising the free count by one keeps it in step with the cleared bit. The fault then
         // shows when the forks are held against the bitmap, not through a miscount.
         p.set_header32(48, p.header32(48) + 1);
       },
       K::ExtentUnallocated},
      {"journal's first block free in the bitmap",
       [](ImagePatch& p) {
         // Takes the block right after the journal info block as the journal's first.
         p.set_bit(p.header32(12) + 1, false);
         p.set_header32(48, p.header32(48) + 1);
       },
       K::ExtentUnallocated},
      {"alternate header's block free in the bitmap",
       [](ImagePatch& p) {
         // The alternate header starts 1024 bytes before the end, inside the last block. At 12 MiB
         // with 2048-byte blocks that is block 6143, the last of 6144.
         p.set_bit(p.header32(44) - 1, false);
         p.set_header32(48, p.header32(48) + 1);
       },
       K::ExtentUnallocated},
      {"used block that nothing owns",
       [](ImagePatch& p) {
         p.set_bit(p.header32(44) - 3, true);
         // One more block marked used needs one fewer free, or the case would also show a
         // miscount.
         p.set_header32(48, p.header32(48) - 1);
       },
       K::BlockLeak},
      {"alternate header with another total", [](ImagePatch& p) { p.put32(p.size() - 1024 + 44, p.header32(44) - 1); },
       K::AlternateHeader},
      {"alternate header with another identifier", [](ImagePatch& p) { p.put32(p.size() - 1024 + 108, 7); },
       K::AlternateHeader},
      {"alternate header missing", [](ImagePatch& p) { p.put16(p.size() - 1024, 0); }, K::AlternateHeader},
      {"extents file on the catalog's blocks", [](ImagePatch& p) { p.set_header32(192 + 16, p.header32(272 + 16)); },
       K::ExtentOverlap},
      {"file data past the last block",
       [&](ImagePatch& p) {
         auto [n, i] = p.find_leaf_record(is_file(p));
         // Blocks are numbered from 0, so the total block count is the first number outside the
         // volume.
         p.put32(p.record_data(n, i) + 88 + 16, p.header32(44));
       },
       K::ExtentOutside},
      {"file data on the catalog's blocks",
       [&](ImagePatch& p) {
         auto [n, i] = p.find_leaf_record(is_file(p));
         p.put32(p.record_data(n, i) + 88 + 16, p.header32(272 + 16));
       },
       K::ExtentOverlap},
      {"file fork with more blocks than its extents",
       [&](ImagePatch& p) {
         auto [n, i] = p.find_leaf_record(is_file(p));
         // Raises the fork's block count, 12 bytes into the fork, and leaves the extents alone, so
         // their sum falls one short.
         p.put32(p.record_data(n, i) + 88 + 12, p.u32(p.record_data(n, i) + 88 + 12) + 1);
       },
       K::ForkSize},
      {"catalog fork with more blocks than its extents",
       [](ImagePatch& p) { p.set_header32(272 + 12, p.header32(272 + 12) + 1); }, K::ForkSize},
      {"root thread with another name",
       [](ImagePatch& p) {
         // The root's thread record has the key of parent 2 with an empty name: the parent is at
         // key + 2 and the name length at key + 6.
         auto [n, i] = p.find_leaf_record([&](uint64_t key, uint64_t) { return p.u32(key + 2) == 2 && p.u16(key + 6) == 0; });
         // A thread's name starts at data + 10, after its length, so this swaps the first
         // character and keeps the length valid.
         p.put16(p.record_data(n, i) + 10, 'X');
       },
       K::RootThread},
      {"root thread naming another parent",
       [](ImagePatch& p) {
         auto [n, i] = p.find_leaf_record([&](uint64_t key, uint64_t) { return p.u32(key + 2) == 2 && p.u16(key + 6) == 0; });
         p.put32(p.record_data(n, i) + 4, 5);
       },
       K::RootThread},
      {"root folder record with another identifier",
       [](ImagePatch& p) {
         // The root folder is the one catalog item filed under parent 1, so the parent alone finds
         // its record. Its identifier, 8 bytes into the data, must be 2.
         auto [n, i] = p.find_leaf_record([&](uint64_t key, uint64_t) { return p.u32(key + 2) == 1; });
         p.put32(p.record_data(n, i) + 8, 99);
       },
       K::RootFolder},
      {"thread record of a file naming another parent",
       [&](ImagePatch& p) {
         auto [n, i] = p.find_leaf_record([&](uint64_t, uint64_t data) { return p.u16(data) == 4; });
         p.put32(p.record_data(n, i) + 4, 2);
         // The parent ends up as 3, whatever it was before: 2 is written first, then one is added.
         // Identifier 3 belongs to the extents file, so no folder can have it.
         p.put32(p.record_data(n, i) + 4, p.u32(p.record_data(n, i) + 4) + 1);
       },
       K::ThreadRecord},
      {"index key differs from its child's first key",
       [](ImagePatch& p) {
         const uint32_t root = p.root_node();
         const uint64_t key = p.record(root, 1);
         const uint16_t len = p.u16(key + 6);
         // Bumps the last character of the separating key's name. Names start at key + 8 with two
         // bytes a character, so a five-character name has its last one at key + 16. For an empty
         // name the offset comes to 6, the length field itself.
         p.put16(key + 8 + 2 * (len - 1), p.u16(key + 8 + 2 * (len - 1)) + 1);
       },
       K::IndexKey},
      {"leaf keys out of order",
       [](ImagePatch& p) {
         const uint32_t leaf = p.first_leaf();
         // Parent 1 is the lowest in the catalog, so giving it to the leaf's last record puts that
         // record's key below the ones before it.
         p.put32(p.record(leaf, p.records(leaf) - 1) + 2, 1);
       },
       K::KeyOrder},
      {"leaf link broken", [](ImagePatch& p) { p.put32(p.node(p.first_leaf()), 0); }, K::LeafChain},
      {"leaf record count off", [](ImagePatch& p) { p.put32(p.catalog_header(6), p.u32(p.catalog_header(6)) + 1); },
       K::LeafChain},
      {"leaf marked as an index node", [](ImagePatch& p) { p.put8(p.node(p.first_leaf()) + 8, 0); }, K::NodeDescriptor},
      {"record offsets out of order",
       [](ImagePatch& p) {
         const uint32_t leaf = p.first_leaf();
         const uint16_t a = p.u16(p.record_offset_entry(leaf, 1)), b = p.u16(p.record_offset_entry(leaf, 2));
         // Swapping two neighbouring entries keeps both offsets inside the node, so the fault lies
         // purely in their order.
         p.put16(p.record_offset_entry(leaf, 1), b);
         p.put16(p.record_offset_entry(leaf, 2), a);
       },
       K::NodeDescriptor},
      {"record count beyond the offset table", [](ImagePatch& p) { p.put16(p.node(p.first_leaf()) + 10, 0x7FFF); },
       K::NodeDescriptor},
      {"node in use free in the map",
       [](ImagePatch& p) {
         const uint32_t leaf = p.first_leaf();
         // The node map is the header node's third record, at 14 + 106 + 128 = 248 after the
         // descriptor, the header record and the user data record. It uses the bitmap's bit order:
         // node 1 is mask 0x40 of the first byte.
         const uint64_t byte = p.node(0) + 248 + leaf / 8;
         p.put8(byte, p.u8(byte) & ~(0x80 >> (leaf % 8)));
         // Counts the node as free too, so the map and the free node count agree and the fault is
         // that a linked node is marked free.
         p.put32(p.catalog_header(26), p.u32(p.catalog_header(26)) + 1);
       },
       K::NodeMap},
      {"free node count off", [](ImagePatch& p) { p.put32(p.catalog_header(26), p.u32(p.catalog_header(26)) - 1); },
       K::NodeMap},
      {"catalog maximum key length wrong", [](ImagePatch& p) { p.put16(p.catalog_header(20), 10); }, K::BTreeHeader},
      {"file count off", [](ImagePatch& p) { p.set_header32(32, p.header32(32) + 1); }, K::Counts},
      {"folder count off", [](ImagePatch& p) { p.set_header32(36, p.header32(36) - 1); }, K::Counts},
      {"next identifier already used", [](ImagePatch& p) { p.set_header32(64, 17); }, K::Counts},
      {"root valence off",
       [](ImagePatch& p) {
         auto [n, i] = p.find_leaf_record([&](uint64_t key, uint64_t) { return p.u32(key + 2) == 1; });
         // The valence is 4 bytes into a folder record.
         p.put32(p.record_data(n, i) + 4, p.u32(p.record_data(n, i) + 4) + 1);
       },
       K::Valence},
      {"signature damaged", [](ImagePatch& p) { p.put16(1024, 0x4244); }, K::Header},
      {"total blocks beyond the image", [](ImagePatch& p) { p.set_header32(44, 0x7FFFFFFF); }, K::Header},
      {"journal info block past the end", [](ImagePatch& p) { p.set_header32(12, p.header32(44)); }, K::Journal},
      {"journal header checksum wrong",
       [](ImagePatch& p) {
         // The journal info block holds the journal's byte offset as a big-endian 64-bit value at
         // 36, put together here from its two halves.
         const uint64_t journal = p.u32(static_cast<uint64_t>(p.header32(12)) * p.block_size() + 36) * 0x100000000ull +
                                  p.u32(static_cast<uint64_t>(p.header32(12)) * p.block_size() + 40);
         // Byte 32 is covered by the checksum but is not part of the stored one, so flipping a bit
         // there makes the two disagree.
         p.put8(journal + 32, p.u8(journal + 32) ^ 1);
       },
       K::Journal},
      {"journal holding transactions",
       [](ImagePatch& p) {
         const uint64_t jib = static_cast<uint64_t>(p.header32(12)) * p.block_size();
         const uint64_t journal = static_cast<uint64_t>(p.u32(jib + 36)) << 32 | p.u32(jib + 40);
         p.put8(journal + 17, 0x10);  // end = start + 4096 (little-endian field)
         uint8_t head[44];
         // Copied after the end field has changed, so that the new checksum covers the new value.
         // With a stale checksum the case would fail for the same reason as the one before it and
         // would not test for a journal that is not empty.
         for (int i = 0; i < 44; ++i) head[i] = p.u8(journal + static_cast<uint64_t>(i));
         uint32_t sum = journal_checksum(head);
         // The checksum is stored little-endian like the field above, lowest byte first.
         for (int i = 0; i < 4; ++i) p.put8(journal + 36 + static_cast<uint64_t>(i), static_cast<uint8_t>(sum >> (8 * i)));
       },
       K::Journal},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string image = copy("damaged-" + std::to_string(n++) + ".img");
    {
      // The inner scope closes the patch's stream before the checker opens the image.
      ImagePatch patch(image);
      c.damage(patch);
    }
    auto problems = check_hfsplus(image);
    // Asks only that the expected kind is present, since one damaged field can rightly cause
    // several problems.
    EXPECT_TRUE(has_problem(problems, c.expect))
        << c.what << ": expected " << problem_name(c.expect) << ", found:\n" << describe(problems);
    unlink(image.c_str());
  }
}

// What an edit may leave: the problems its volume had, one for one, and nothing more.
TEST_F(DamagedVolumes, NewProblemsAreMatchedOneForOneByKindAndPlace) {
  using K = HfsProblemKind;
  using Damage = std::function<void(ImagePatch&)>;
  // A used block that nothing owns, `from_end` blocks before the last, counted in the header.
  auto leak = [](uint32_t from_end) -> Damage {
    // Captures the distance by value because the returned function outlives this call. With 6144
    // blocks, a distance of 3 marks block 6141.
    return [from_end](ImagePatch& p) {
      p.set_bit(p.header32(44) - from_end, true);
      p.set_header32(48, p.header32(48) - 1);
    };
  };
  // The size of a miscount is part of its place, so a count off by 2 is a new problem where an
  // offset of 1 was known.
  auto free_count_up = [](uint32_t by) -> Damage {
    return [by](ImagePatch& p) { p.set_header32(48, p.header32(48) + by); };
  };
  const Damage file_count_up = [](ImagePatch& p) { p.set_header32(32, p.header32(32) + 1); };
  // Two sets of damage, each applied to a fresh copy of the template, and the kinds that the
  // second has beyond the first.
  struct Case {
    const char* what;
    std::vector<Damage> before, after;
    std::vector<K> added;
  } cases[] = {
      {"the known leak alone", {leak(3)}, {leak(3)}, {}},
      {"one more leaked block elsewhere", {leak(3)}, {leak(3), leak(9)}, {K::BlockLeak}},
      {"a leaked block next to the known one", {leak(3)}, {leak(3), leak(4)}, {K::BlockLeak}},
      {"two leaks where one was known", {leak(3)}, {leak(9), leak(12)}, {K::BlockLeak, K::BlockLeak}},
      {"the known leak mended", {leak(3)}, {}, {}},
      {"a known miscount unchanged", {free_count_up(1)}, {free_count_up(1)}, {}},
      {"a known miscount gone further", {free_count_up(1)}, {free_count_up(2)}, {K::BitmapFreeCount}},
      {"another kind beside the known leak", {leak(3)}, {leak(3), file_count_up}, {K::Counts}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Builds a damaged copy, checks it and deletes it. The shared counter gives each copy its own
    // name.
    auto damaged = [&](const std::vector<Damage>& damages) {
      const std::string image = copy("compared-" + std::to_string(n++) + ".img");
      {
        ImagePatch patch(image);
        for (const Damage& d : damages) d(patch);
      }
      std::vector<HfsProblem> problems = check_hfsplus(image);
      unlink(image.c_str());
      return problems;
    };
    const std::vector<HfsProblem> before = damaged(c.before);
    // A damage list that is not empty must show at least one problem. Otherwise there would be
    // nothing for the second volume to be matched against and the case would prove nothing.
    ASSERT_EQ(before.empty(), c.before.empty()) << describe(before);
    const std::vector<HfsProblem> added = new_problems(before, damaged(c.after));
    std::vector<std::string> found, expected;
    for (const HfsProblem& p : added) found.push_back(problem_name(p.kind));
    for (K kind : c.added) expected.push_back(problem_name(kind));
    // Compares whole lists, so the number of problems counts too. Two leaks in new places must
    // both appear, although one leak was known: subtracting the counts would leave one.
    EXPECT_EQ(found, expected) << describe(added);
  }
}

TEST_F(DamagedVolumes, RandomDamageNeverCrashesTheChecker) {
  // The fixed seed repeats the same positions and values in each run, so a failing round can be
  // reproduced.
  std::mt19937_64 rng(20240601);
  const std::string image = copy("fuzz.img");
  std::string pristine;
  {
    std::ifstream in(image, std::ios::binary);
    pristine.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Most metadata lies in the first megabyte; the rest is file data and the alternate header.
  const uint64_t hot = 1 << 20;
  int found = 0;
  for (int round = 0; round < 150; ++round) {
    std::string bytes = pristine;
    const int flips = 1 + static_cast<int>(rng() % 24);
    for (int i = 0; i < flips; ++i) {
      // Seven of eight changes fall in the first megabyte; the rest can fall anywhere, including
      // there.
      uint64_t at = rng() % 8 ? rng() % hot : rng() % bytes.size();
      // Two thirds of the values are random, and the rest are split between 0 and 0xFF, which
      // drive counts, lengths and offsets to their extremes.
      bytes[at] = static_cast<char>(rng() % 3 ? rng() : (rng() % 2 ? 0 : 0xFF));
    }
    // Cuts the image short in each tenth round, possibly to nothing, to exercise reads past the
    // end.
    if (round % 10 == 9) bytes.resize(rng() % bytes.size());
    {
      std::ofstream out(image, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    found += !check_hfsplus(image).empty();
  }
  // Getting here without a crash is the main result. The bound of 50 out of 150 guards against a
  // checker that finds nothing, and leaves room for changes to file data or unused space, which
  // need not show.
  EXPECT_GT(found, 50) << "most random damage to metadata shows";
}

TEST(HfsChecker, OrdersHfsxNamesTheWayItsCatalogSays) {
  TempDir tmp;
  const std::string src = tmp.file("src");
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  // By bare units "Zeta" sorts before "alpha"; by folded case after it.
  for (const char* name : {"Zeta", "alpha", "Read Me", "READ ME"}) write_file(src + "/" + name, name);
  hfsplus::FormatOptions o;
  o.target = tmp.file("template.img");
  o.size = 8 << 20;
  o.case_sensitive = true;
  o.source = src;
  hfsplus::FormatReport report;
  std::string error;
  ASSERT_TRUE(hfsplus::format_volume(o, report, error)) << error;

  using K = HfsProblemKind;
  // Header field 0 holds the signature in its high half and the version in its low half: 0x482B is
  // "H+", which goes with version 4, and 0x4858 is "HX", which goes with version 5. The catalog's
  // bytes stay as made; the cases alter how they are to be compared, or the validity of the header
  // that says so.
  struct Case {
    const char* what;
    std::function<void(ImagePatch&)> change;
    std::vector<HfsProblemKind> expect;  // empty: clean
  } cases[] = {
      {"as made", [](ImagePatch&) {}, {}},
      {"HFS+ signature over the same catalog", [](ImagePatch& p) { p.set_header32(0, 0x482B0004); }, {K::KeyOrder}},
      {"HFSX signature with version 4", [](ImagePatch& p) { p.set_header32(0, 0x48580004); }, {K::Header}},
      {"compare type of case folding", [](ImagePatch& p) { p.put8(p.catalog_header(37), 0xCF); }, {K::KeyOrder}},
      {"compare type neither folding nor binary", [](ImagePatch& p) { p.put8(p.catalog_header(37), 0); },
       {K::BTreeHeader}},
  };
  for (const auto& c : cases) {
    const std::string image = tmp.file("copy.img");
    std::filesystem::copy_file(o.target, image, std::filesystem::copy_options::overwrite_existing);
    {
      ImagePatch patch(image);
      c.change(patch);
    }
    auto problems = check_hfsplus(image);
    if (c.expect.empty()) {
      EXPECT_TRUE(problems.empty()) << c.what << ":\n" << describe(problems);
    }
    // Does nothing for the clean case, whose list is empty.
    for (HfsProblemKind kind : c.expect)
      EXPECT_TRUE(has_problem(problems, kind))
          << c.what << ": expected " << problem_name(kind) << ", found:\n" << describe(problems);
  }
}

TEST(HfsChecker, ReportsWhatCannotBeAVolume) {
  TempDir tmp;
  write_file(tmp.file("tiny"), "H+");
  write_file(tmp.file("zeros"), std::string(1 << 16, '\0'));
  // "missing" is never written: a file that cannot be opened must be reported as a problem too.
  for (const auto& name : {"tiny", "zeros", "missing"}) {
    auto problems = check_hfsplus(tmp.file(name));
    EXPECT_FALSE(problems.empty()) << name;
  }
  // The offset of 1 MiB lies beyond the 64 KiB image. Exactly one problem is expected, so the
  // checker must stop there and not add follow-on faults.
  auto beyond = check_hfsplus(tmp.file("zeros"), {1 << 20, 0});
  ASSERT_EQ(beyond.size(), 1u);
  EXPECT_EQ(beyond[0].kind, HfsProblemKind::Unreadable);
}

TEST(HfsChecker, RealVolumesFromTheDiskImageFixturesAreClean) {
  QM_REQUIRE_PROGRAM("dmg2img");
  TempDir tmp;
  for (const char* name : {"gpt", "zlib-compressed", "raw"}) {
    const std::string out = tmp.file(std::string(name) + ".img");
    ASSERT_TRUE(extract_fixture_volume(std::string(name) + ".dmg", out));
    auto problems = check_hfsplus(out);
    EXPECT_TRUE(problems.empty()) << name << ":\n" << describe(problems);
    // The command-line program must agree with the library: status 0 for a clean volume, and 1 in
    // the test below for one with problems.
    EXPECT_EQ(run({bin_dir() + "/hfs-check", out}).status, 0) << name;
  }
}

TEST(HfsChecker, FindsTheUnownedUsedBlockInXorrisoVolumes) {
  QM_REQUIRE_PROGRAM("xorriso");
  TempDir tmp;
  const std::string src = tmp.file("src");
  make_sample_tree(src, 3, 5);
  const std::string iso = tmp.file("hybrid.iso");
  CommandResult r = run({"xorriso", "-as", "mkisofs", "-hfsplus", "-apm-block-size", "512", "-o", iso, src});
  ASSERT_EQ(r.status, 0) << r.err;
  // The Apple partition map: entry 1 is the map itself; find the HFS+ partition's entry.
  std::ifstream in(iso, std::ios::binary);
  // Room for blocks 0 to 7 of the map, in the 512-byte size requested from xorriso. Block 0 is not
  // a map entry, so the search starts at 1 and ends at the first block without the "PM" signature.
  std::string map(512 * 8, '\0');
  in.read(map.data(), static_cast<std::streamsize>(map.size()));
  uint64_t start = 0, count = 0;
  for (int e = 1; e < 8; ++e) {
    const std::string entry = map.substr(512 * static_cast<size_t>(e), 512);
    if (entry.substr(0, 2) != "PM") break;
    if (entry.compare(48, 9, "Apple_HFS") == 0) {
      // Start and length are counted in 512-byte blocks: a start of 64 means byte 32768.
      start = be32(entry, 8) * 512ull;
      count = be32(entry, 12) * 512ull;
    }
  }
  // A count of 0 must not go further, because the checker takes a size of 0 to mean the rest of
  // the image.
  ASSERT_NE(count, 0u) << "no Apple_HFS partition";
  auto problems = check_hfsplus(iso, {start, count});
  // xorriso claims every block used (free count 0) although one of them belongs to nothing.
  EXPECT_TRUE(has_problem(problems, HfsProblemKind::BlockLeak)) << describe(problems);
  // The leak is the known fault of these volumes. Names ordered by another writer must still pass,
  // which tests the checker's key comparison independently of the formatter used above.
  EXPECT_FALSE(has_problem(problems, HfsProblemKind::KeyOrder)) << describe(problems);
  EXPECT_EQ(run({bin_dir() + "/hfs-check", "--offset", std::to_string(start), "--size", std::to_string(count), iso}).status, 1);
}

}  // namespace
}  // namespace qmtest
