/*
 * Checks an HFS+ or HFSX volume through a read-only descriptor and returns what is wrong as a list
 * of problems. The volume header comes first, because its block size, block count and five special
 * forks drive the rest; a fault there ends the run. The B-trees are then walked, and the extents
 * tree supplies the further extents that the other forks need. Along the way each owner of blocks
 * records a claim, and the last step compares those claims with the allocation bitmap. Comparing
 * two such lists shows what an edit broke.
 */
#include "tests/support/hfs_checker.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "programs/hfsplus_format/hfsplus_unicode.h"

namespace qmtest {
namespace {

// Keeps the list short on a badly damaged volume; the excess is still counted and summed up at the
// end of the run.
constexpr size_t kMaxReportsPerKind = 20;
constexpr uint32_t kMaxNodeSize = 32768;
constexpr unsigned kMaxTreeDepth = 16;
constexpr uint64_t kMaxBitmapBytes = 1ull << 29;   // 2^32 blocks
// At this limit the ownership bits take 2^28 / 8 bytes, or 32 MiB. Larger volumes are checked
// without the search for leaked blocks.
constexpr uint64_t kMaxTrackedBlocks = 1ull << 28; // leak accounting keeps one bit per block
constexpr uint32_t kMaxOverflowRecords = 1 << 20;

// Volume header offsets.
constexpr size_t kVolAttributes = 4, kVolJournalInfo = 12, kVolFileCount = 32, kVolFolderCount = 36,
                 kVolBlockSize = 40, kVolTotalBlocks = 44, kVolFreeBlocks = 48, kVolNextCatalogID = 64,
                 kVolForks = 112;
constexpr uint32_t kJournaledBit = 1u << 13;
constexpr uint32_t kIDsReusedBit = 1u << 12;

enum SpecialFork { kAllocation, kExtents, kCatalog, kAttributes, kStartup };
// This table and kSpecialIDs are indexed by SpecialFork, whose order is also that of the fork
// records in the volume header. The three must change together.
const char* const kSpecialNames[] = {"allocation file", "extents overflow file", "catalog file",
                                     "attributes file", "startup file"};
const uint32_t kSpecialIDs[] = {6, 3, 4, 8, 7};

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return static_cast<uint32_t>(be16(p)) << 16 | be16(p + 2); }
uint64_t be64(const uint8_t* p) { return static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4); }
// The top byte is widened to unsigned before the shift, since 0x80 or more shifted by 24 would not
// fit a signed int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint64_t le64(const uint8_t* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

struct Extent {
  uint32_t start = 0;
  uint32_t count = 0;
};

struct Fork {
  uint64_t logical_size = 0;
  uint32_t total_blocks = 0;
  std::vector<Extent> extents;  // non-empty extents, header record and overflow records
};

// Reads an 80-byte fork record: the size in bytes at 0, the block count at 12 and eight extents of
// 8 bytes from 16. Slots with a zero count are dropped, so the result may have no extents. The
// caller must provide all 80 bytes.
Fork parse_fork(const uint8_t* p) {
  Fork f;
  f.logical_size = be64(p);
  f.total_blocks = be32(p + 12);
  for (int i = 0; i < 8; ++i) {
    Extent e{be32(p + 16 + 8 * i), be32(p + 20 + 8 * i)};
    if (e.count) f.extents.push_back(e);
  }
  return f;
}

// Summed in 64 bits because several 32-bit counts can exceed 32 bits on a damaged volume.
uint64_t extent_blocks(const Fork& f) {
  uint64_t n = 0;
  for (const auto& e : f.extents) n += e.count;
  return n;
}

// " off by N" (N signed): how far a count is from what it counts, part of the problem's place so
// that a count that goes further wrong is a new problem.
std::string off_by(uint64_t stated, uint64_t found) {
  // The difference is signed: 5 stated and 7 found gives " off by -2", the reverse " off by +2".
  const int64_t difference = static_cast<int64_t>(stated) - static_cast<int64_t>(found);
  return " off by " + std::string(difference > 0 ? "+" : "") + std::to_string(difference);
}

// "block 7" or "blocks 7-9".
std::string run_place(const std::string& unit, uint64_t first, uint64_t count) {
  if (count == 1) return unit + " " + std::to_string(first);
  return unit + "s " + std::to_string(first) + "-" + std::to_string(first + count - 1);
}

// Calls `each(first, count)` for every maximal run of indexes below `end` that `in_run` holds for.
template <typename InRun, typename Each>
void for_each_run(uint64_t end, const InRun& in_run, const Each& each) {
  // With indexes 2, 3, 4 and 7 in the run and an end of 8, the calls are (2, 3) and (7, 1).
  for (uint64_t i = 0; i < end;) {
    if (!in_run(i)) {
      ++i;
      continue;
    }
    uint64_t j = i + 1;
    while (j < end && in_run(j)) ++j;
    each(i, j - i);
    i = j;
  }
}

std::string hex(uint64_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

class Image {
 public:
  ~Image() {
    if (fd_ >= 0) close(fd_);
  }
  // Opens the file and fixes the window that later reads are confined to. A size of 0 means
  // everything from `offset` to the end. On failure `error` is set, and a descriptor already
  // opened is closed by the destructor.
  bool open(const std::string& path, uint64_t offset, uint64_t size, std::string& error) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      error = "cannot open " + path + ": " + std::strerror(errno);
      return false;
    }
    struct stat st;
    uint64_t bytes = 0;
    if (fstat(fd_, &st) != 0) {
      error = "cannot stat " + path;
      return false;
    }
    if (S_ISBLK(st.st_mode)) {
      // A block device reports st_size as 0, so its length comes from the ioctl. If that fails the
      // length stays 0, and a nonzero offset or size is then refused.
      if (ioctl(fd_, BLKGETSIZE64, &bytes) != 0) bytes = 0;
    } else {
      bytes = static_cast<uint64_t>(st.st_size);
    }
    // The offset is tested first, so the subtraction cannot wrap; adding offset and size could.
    if (offset > bytes || (size && size > bytes - offset)) {
      error = "the volume lies past the end of " + path;
      return false;
    }
    offset_ = offset;
    size_ = size ? size : bytes - offset;
    return true;
  }
  uint64_t size() const { return size_; }
  // Reads exactly `n` bytes at `at`, counted from the start of the volume, or fails. Short reads
  // are continued and interrupted ones retried, while end of file is a failure. After a failure
  // part of `buf` may already be filled.
  bool read(uint64_t at, void* buf, size_t n) const {
    if (at > size_ || n > size_ - at) return false;
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
      ssize_t r = pread(fd_, p, n, static_cast<off_t>(offset_ + at));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      at += static_cast<uint64_t>(r);
      n -= static_cast<size_t>(r);
    }
    return true;
  }

 private:
  int fd_ = -1;
  uint64_t offset_ = 0;
  uint64_t size_ = 0;
};

enum class KeyKind { Catalog, Extents, Attributes };

struct LeafRecord {
  std::vector<uint8_t> key;   // with its length field
  std::vector<uint8_t> data;
};

// `readable` stays false when the walk had to be abandoned because of the tree's header. When it
// is true, single nodes or records may still have been reported and skipped, so `records` can be
// incomplete.
struct TreeCheck {
  bool readable = false;
  std::vector<LeafRecord> records;
};

// Holds the state of one run. It keeps references to the image and the problem list, which must
// outlive it. Claims, report counts and overflow extents accumulate, so one object serves a single
// call of run().
class Checker {
 public:
  Checker(const Image& image, std::vector<HfsProblem>& problems) : image_(image), problems_(problems) {}
  void run();

 private:
  // One problem at `place`, the words that tell it from every other problem of its kind: the
  // same fault reads the same before and after an edit that leaves it alone.
  void report(HfsProblemKind kind, const std::string& place, const std::string& detail) {
    // The count goes on past the limit, which is how report_left_out() knows how many were
    // dropped.
    size_t& n = reported_[kind];
    if (++n <= kMaxReportsPerKind) problems_.push_back({kind, place, place + ": " + detail});
  }
  // Counts the problems left out above as one more of their kind, so that more of them still
  // shows as a change.
  void report_left_out();
  bool check_header();
  void check_alternate();
  void load_overflow_extents(const TreeCheck& extents_tree);
  void add_overflow(Fork& fork, uint32_t file_id, uint8_t fork_type, const std::string& what);
  bool read_fork(const Fork& fork, uint64_t at, uint8_t* buf, size_t n) const;
  TreeCheck check_tree(const char* name, KeyKind kind, const Fork& fork);
  bool valid_key(KeyKind kind, const uint8_t* key, size_t available, size_t& key_size) const;
  int compare_keys(KeyKind kind, const uint8_t* a, const uint8_t* b) const;
  void check_catalog(const std::vector<LeafRecord>& records);
  void check_bitmap();
  void check_journal();
  void claim(const Fork& fork, const std::string& owner);
  void claim_range(uint64_t start, uint64_t count, const std::string& owner, bool exclusive);

  const Image& image_;
  std::vector<HfsProblem>& problems_;
  std::map<HfsProblemKind, size_t> reported_;
  uint8_t header_[512] = {};
  uint32_t block_size_ = 0;
  uint32_t total_blocks_ = 0;
  Fork special_[5];
  // Set from the catalog's header node before its keys are compared. The other trees do not depend
  // on it.
  bool hfsx_binary_ = false;
  // Keyed by file identifier, fork type and the fork block at which the record's extents begin.
  std::map<std::tuple<uint32_t, uint8_t, uint32_t>, std::vector<Extent>> overflow_;
  struct Claim {
    uint64_t start, count;
    std::string owner;
  };
  // Claims that reach past the volume are never stored, so the bitmap can be indexed with these
  // without a further check.
  std::vector<Claim> claims_;     // forks: must be allocated and must not overlap
  std::vector<Claim> marked_;     // other blocks that must be allocated
};

// Reads `n` bytes at byte `at` of a fork, joining its extents. With 4096-byte blocks and extents
// {100, 2} and {500, 3}, reading 8192 bytes at 4096 takes 4096 bytes from block 101 and 4096 from
// block 500. Reading past the last extent fails, though `buf` may be partly filled by then.
bool Checker::read_fork(const Fork& fork, uint64_t at, uint8_t* buf, size_t n) const {
  const uint64_t bs = block_size_;
  uint64_t fork_block = 0;
  for (const auto& e : fork.extents) {
    const uint64_t first = fork_block * bs, end = (fork_block + e.count) * bs;
    fork_block += e.count;
    if (n == 0) return true;
    if (at >= end) continue;
    if (at < first) return false;
    const uint64_t take = std::min<uint64_t>(n, end - at);
    if (!image_.read(static_cast<uint64_t>(e.start) * bs + (at - first), buf, take)) return false;
    buf += take;
    at += take;
    n -= take;
  }
  // A read that ends in the last extent leaves the loop here, not through the test inside it.
  return n == 0;
}

// Loads the header and the special forks. False stops the run, because later steps divide by
// block_size_ and index blocks below total_blocks_, so both must be sound first.
bool Checker::check_header() {
  if (!image_.read(1024, header_, 512)) {
    report(HfsProblemKind::Unreadable, "volume header", "nothing to read at byte 1024");
    return false;
  }
  const uint16_t sig = be16(header_), version = be16(header_ + 2);
  if (!((sig == 0x482B && version == 4) || (sig == 0x4858 && version == 5))) {
    report(HfsProblemKind::Header, "volume header signature",
           hex(sig) + " version " + std::to_string(version) + " is not HFS+ or HFSX");
    return false;
  }
  block_size_ = be32(header_ + kVolBlockSize);
  total_blocks_ = be32(header_ + kVolTotalBlocks);
  // Clearing the lowest set bit leaves zero only for a power of two: 4096 & 4095 is 0, while 6144
  // & 6143 is 4096.
  if (block_size_ < 512 || (block_size_ & (block_size_ - 1)) || block_size_ > (1u << 30)) {
    report(HfsProblemKind::Header, "volume header block size",
           std::to_string(block_size_) + " is not a power of two >= 512");
    return false;
  }
  // The product is formed in 64 bits, since 2^20 blocks of 4096 bytes already overflow 32. Once
  // this holds, a block number below total_blocks_ lies inside the image.
  if (total_blocks_ == 0 || static_cast<uint64_t>(total_blocks_) * block_size_ > image_.size()) {
    report(HfsProblemKind::Header, "volume header total blocks",
           std::to_string(total_blocks_) + " blocks of " + std::to_string(block_size_) + " bytes do not fit in " +
               std::to_string(image_.size()) + " bytes");
    return false;
  }
  // This does not end the run: the free count is compared with the bitmap later and is used to
  // address nothing.
  if (be32(header_ + kVolFreeBlocks) > total_blocks_)
    report(HfsProblemKind::Header, "volume header free blocks", "more than the total blocks");
  // The records lie 80 bytes apart, so the catalog, number 2, starts at 112 + 160 = 272.
  for (int i = 0; i < 5; ++i) special_[i] = parse_fork(header_ + kVolForks + 80 * i);
  return true;
}

// Compares the two headers byte by byte and reports the first difference that matters, named by
// its field. The position is counted from the end of the image window, not from the last whole
// block.
void Checker::check_alternate() {
  uint8_t alt[512];
  if (image_.size() < 1024 + 512 || !image_.read(image_.size() - 1024, alt, 512)) {
    report(HfsProblemKind::AlternateHeader, "alternate header", "none 1024 bytes before the end");
    return;
  }
  // These fields are updated in the primary only between full header writes.
  static const std::pair<size_t, size_t> kMayDiffer[] = {
      {8, 12}, {20, 24}, {32, 40}, {48, 56}, {64, 72}};
  static const std::pair<size_t, const char*> kFieldNames[] = {
      {0, "signature"}, {2, "version"}, {4, "attributes"}, {12, "journal info block"}, {16, "create date"},
      {24, "backup date"}, {28, "checked date"}, {40, "block size"}, {44, "total blocks"}, {56, "clump sizes"},
      {72, "encodings"}, {80, "finder info"}, {112, "allocation file"}, {192, "extents file"},
      {272, "catalog file"}, {352, "attributes file"}, {432, "startup file"}};
  for (size_t i = 0; i < 512; ++i) {
    bool may = false;
    // The ranges are half-open: {32, 40} covers bytes 32 to 39, the file and folder counts.
    for (auto [a, b] : kMayDiffer) may |= i >= a && i < b;
    if (may || alt[i] == header_[i]) continue;
    const char* field = "reserved";
    // The last name that starts at or before the byte wins, so the table must stay in ascending
    // order. Byte 300 is past 272 but below 352, which gives "catalog file".
    for (auto [at, name] : kFieldNames)
      if (i >= at) field = name;
    report(HfsProblemKind::AlternateHeader, std::string("alternate header ") + field,
           "differs from the primary (byte " + std::to_string(i) + ")");
    return;
  }
}

// Checks that a key lies inside its record and that its lengths agree. The length field does not
// count its own two bytes, hence the 2 added for `key_size`. The other key functions read at fixed
// offsets and rely on this having passed.
bool Checker::valid_key(KeyKind kind, const uint8_t* key, size_t available, size_t& key_size) const {
  if (available < 2) return false;
  const uint16_t len = be16(key);
  key_size = 2u + len;
  if (key_size > available) return false;
  switch (kind) {
    case KeyKind::Catalog:
      // The minimum length is tested first so that the name length at 6 is inside the key. A name
      // of 3 units needs a length of 6 + 2 * 3 = 12, making the whole key 14 bytes.
      return len >= 6 && be16(key + 6) <= 255 && 6u + 2u * be16(key + 6) == len;
    case KeyKind::Extents:
      return len == 10;
    case KeyKind::Attributes:
      // The name length sits at 12 here, after the file identifier and the start block. The name
      // must fit in the key but need not fill it.
      return len >= 12 && be16(key + 12) <= 127 && 12u + 2u * be16(key + 12) <= len;
  }
  return false;
}

// Decodes `n` big-endian UTF-16 units without any bounds check; the caller must have tested the
// length.
std::u16string units(const uint8_t* p, size_t n) {
  std::u16string s(n, u'\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char16_t>(be16(p + 2 * i));
  return s;
}

// Orders two keys of one tree as negative, zero or positive. Both must have passed valid_key,
// since name lengths are taken from the keys themselves.
int compare_keys_of(KeyKind kind, bool binary, const uint8_t* a, const uint8_t* b) {
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  switch (kind) {
    case KeyKind::Catalog: {
      // The parent identifier decides first, which keeps the items of one folder together; names
      // matter just within the same parent.
      if (int c = cmp(be32(a + 2), be32(b + 2))) return c;
      std::u16string na = units(a + 8, be16(a + 6)), nb = units(b + 8, be16(b + 6));
      return binary ? hfsplus::compare_names_binary(na, nb) : hfsplus::compare_names(na, nb);
    }
    case KeyKind::Extents:
      // The order of comparison is not the order of storage: the file identifier at 4 comes first,
      // then the fork type at 2, then the start block at 8.
      if (int c = cmp(be32(a + 4), be32(b + 4))) return c;
      if (int c = cmp(a[2], b[2])) return c;
      return cmp(be32(a + 8), be32(b + 8));
    case KeyKind::Attributes: {
      if (int c = cmp(be32(a + 4), be32(b + 4))) return c;
      // Attribute names are compared by their bare units whatever the catalog uses, and the start
      // block at 8 separates records of the same name.
      if (int c = hfsplus::compare_names_binary(units(a + 14, be16(a + 12)), units(b + 14, be16(b + 12)))) return c;
      return cmp(be32(a + 8), be32(b + 8));
    }
  }
  return 0;
}

int Checker::compare_keys(KeyKind kind, const uint8_t* a, const uint8_t* b) const {
  return compare_keys_of(kind, hfsx_binary_, a, b);
}

// Checks one B-tree and collects its leaf records. Faults in the header that make the walk
// impossible return early with `readable` false; faults in single nodes are reported and passed
// over. The walk marks the nodes it reaches, and that set is compared with the tree's own node map
// at the end.
TreeCheck Checker::check_tree(const char* name, KeyKind kind, const Fork& fork) {
  TreeCheck result;
  const std::string tree = name;
  uint8_t first[512];
  // The node size is itself in the header record, so a fixed 512 bytes, the smallest node allowed,
  // are read first.
  if (!read_fork(fork, 0, first, sizeof first)) {
    report(HfsProblemKind::Unreadable, tree + " header node", "unreadable");
    return result;
  }
  // The header record follows the 14-byte node descriptor.
  const uint8_t* h = first + 14;
  const uint16_t depth = be16(h), node_size = be16(h + 18), max_key = be16(h + 20);
  const uint32_t root = be32(h + 2), leaf_records = be32(h + 6), first_leaf = be32(h + 10),
                 last_leaf = be32(h + 14), total_nodes = be32(h + 22), free_nodes = be32(h + 26),
                 attributes = be32(h + 38);
  if (static_cast<int8_t>(first[8]) != 1) {
    report(HfsProblemKind::NodeDescriptor, tree + " node 0", "not a header node");
    return result;
  }
  if (node_size < 512 || node_size > kMaxNodeSize || (node_size & (node_size - 1))) {
    report(HfsProblemKind::BTreeHeader, tree + " node size", std::to_string(node_size));
    return result;
  }
  // With this bound a node number below total_nodes lies inside the fork's logical size, and the
  // size of `in_use` is tied to the fork.
  if (total_nodes == 0 || static_cast<uint64_t>(total_nodes) * node_size > fork.logical_size) {
    report(HfsProblemKind::BTreeHeader, tree + " node count",
           std::to_string(total_nodes) + " nodes do not fit its fork");
    return result;
  }
  if (free_nodes > total_nodes) report(HfsProblemKind::BTreeHeader, tree + " free node count", "more than the nodes");
  if (!(attributes & 0x2))
    report(HfsProblemKind::BTreeHeader, tree + " key length attribute", "keys without 16-bit lengths");
  const bool variable_index = attributes & 0x4;
  // These are the longest possible keys without their length field: 6 + 2 * 255 = 516 for the
  // catalog, a fixed 10 for extents and 12 + 2 * 127 = 266 for attributes.
  const uint16_t want_max = kind == KeyKind::Catalog ? 516 : kind == KeyKind::Extents ? 10 : 266;
  if (max_key != want_max)
    report(HfsProblemKind::BTreeHeader, tree + " maximum key length",
           std::to_string(max_key) + ", not " + std::to_string(want_max));
  // The catalog must have the flag and the extents tree must not; the attributes tree is accepted
  // either way.
  if ((kind == KeyKind::Catalog) != variable_index && kind != KeyKind::Attributes)
    report(HfsProblemKind::BTreeHeader, tree + " index key attribute", "variable-length index keys flag wrong");
  // An HFSX catalog says how it orders names: 0xCF by folded case (as HFS+ always does), 0xBC
  // by the bare UTF-16 units.
  if (kind == KeyKind::Catalog && be16(header_) == 0x4858) {
    const uint8_t compare = first[14 + 37];
    if (compare == 0xBC) hfsx_binary_ = true;
    else if (compare != 0xCF)
      report(HfsProblemKind::BTreeHeader, tree + " key compare type",
             "HFSX key compare type " + hex(compare) + " is neither case folding (0xcf) nor binary (0xbc)");
  }
  if (depth > kMaxTreeDepth) {
    report(HfsProblemKind::BTreeHeader, tree + " depth", std::to_string(depth));
    return result;
  }
  // An empty tree is valid, and its map is still checked below. With depth 0 nothing is pushed on
  // the stack.
  if (depth == 0 && (root || leaf_records || first_leaf || last_leaf))
    report(HfsProblemKind::BTreeHeader, tree + " root node", "an empty tree with a root, leaves or records");
  if (depth > 0 && (root == 0 || root >= total_nodes)) {
    report(HfsProblemKind::BTreeHeader, tree + " root node", std::to_string(root) + " out of range");
    return result;
  }

  // One buffer serves every node, and read_node overwrites it. Pointers into it hold until the
  // next read, which is why keys and records are copied out.
  std::vector<uint8_t> node(node_size);
  auto read_node = [&](uint32_t n) { return n < total_nodes && read_fork(fork, static_cast<uint64_t>(n) * node_size, node.data(), node_size); };
  // Offsets of a node's records, the last one being its free space; false when they make no sense.
  auto record_offsets = [&](uint32_t n, std::vector<uint16_t>& offs) {
    const uint16_t count = be16(&node[10]);
    offs.clear();
    // The offset table must fit behind the descriptor before it is read. It has one entry more
    // than there are records.
    if (14u + 2u * (count + 1u) > node_size) return false;
    // The table grows backwards from the end of the node: in a 4096-byte node, offset 0 is at 4094
    // and offset 1 at 4092.
    for (uint32_t i = 0; i <= count; ++i) offs.push_back(be16(&node[node_size - 2 * (i + 1)]));
    if (offs[0] != 14) return false;
    for (size_t i = 1; i < offs.size(); ++i)
      if (offs[i] <= offs[i - 1] || (offs[i] & 1)) return false;
    // Offsets are now known to be even and strictly rising, so checking the last one against the
    // start of the table bounds the others too.
    return offs.back() <= node_size - 2 * (count + 1);
  };

  // Node map: the header node's third record, then the chain of map nodes.
  std::vector<uint8_t> map;
  // Collects the nodes the tree really uses: the header, the map nodes and those reached from the
  // root. It also stops loops, since a marked node is not entered again.
  std::vector<bool> in_use(total_nodes, false);
  in_use[0] = true;
  std::vector<uint16_t> offs;
  // Three records and the free space make four offsets.
  if (!read_node(0) || !record_offsets(0, offs) || offs.size() < 4) {
    report(HfsProblemKind::NodeDescriptor, tree + " header node", "records malformed");
    return result;
  }
  map.assign(node.begin() + offs[2], node.begin() + offs[3]);
  // Each successful read_node replaces the buffer, so the next link comes from the map node just
  // read. The chain ends at a zero link.
  for (uint32_t next = be32(&node[0]), hops = 0; next; next = be32(&node[0])) {
    // The order of the tests matters: the number is checked before it indexes `in_use`, and the
    // node is read before its kind and offsets are examined.
    if (++hops > total_nodes || next >= total_nodes || in_use[next] || !read_node(next) ||
        static_cast<int8_t>(node[8]) != 2 || !record_offsets(next, offs) || offs.size() < 2) {
      report(HfsProblemKind::NodeDescriptor, tree + " map node " + std::to_string(next),
             "the map node chain breaks here");
      break;
    }
    in_use[next] = true;
    map.insert(map.end(), node.begin() + offs[0], node.begin() + offs[1]);
  }

  // Depth-first walk from the root; leaves come out in key order.
  struct Leaf {
    uint32_t number, flink, blink;
  };
  std::vector<Leaf> leaves;
  std::vector<uint8_t> last_key;
  uint64_t records_seen = 0;
  // A node still to be visited, with the height it must have and the index key that led to it. The
  // root has no such key.
  struct Frame {
    uint32_t number;
    unsigned height;
    std::vector<uint8_t> parent_key;
  };
  std::vector<Frame> stack;
  if (depth > 0) stack.push_back({root, depth, {}});
  while (!stack.empty()) {
    Frame f = std::move(stack.back());
    stack.pop_back();
    const std::string where = tree + " node " + std::to_string(f.number);
    if (f.number == 0 || f.number >= total_nodes) {
      report(HfsProblemKind::NodeDescriptor, where, "child pointer out of range");
      continue;
    }
    // Covers cycles and shared children, and also pointers to map nodes, which were marked before
    // the walk. Without it a cycle would run until the expected height gave out, visiting nodes
    // repeatedly.
    if (in_use[f.number]) {
      report(HfsProblemKind::NodeDescriptor, where, "reached twice");
      continue;
    }
    // Marked before the read, so a node that cannot be read still counts as in use and does not
    // also show up as wrongly marked in the map.
    in_use[f.number] = true;
    if (!read_node(f.number)) {
      report(HfsProblemKind::Unreadable, where, "unreadable");
      continue;
    }
    const int8_t kind_byte = static_cast<int8_t>(node[8]);
    const bool leaf = f.height == 1;
    // Height 1 must be a leaf of kind -1 and anything above it an index node of kind 0. The
    // expected height drops by one per level, so the descent ends at the leaves.
    if (kind_byte != (leaf ? -1 : 0) || node[9] != f.height) {
      report(HfsProblemKind::NodeDescriptor, where,
             "kind " + std::to_string(kind_byte) + " height " + std::to_string(node[9]) + ", expected height " +
                 std::to_string(f.height));
      continue;
    }
    if (!record_offsets(f.number, offs) || offs.size() < 2) {
      report(HfsProblemKind::NodeDescriptor, where, "record offsets malformed or no records");
      continue;
    }
    // The forward link is at 0 and the backward link at 4. They are judged after the walk, when
    // the true order of the leaves is known.
    if (leaf) leaves.push_back({f.number, be32(&node[0]), be32(&node[4])});
    std::vector<Frame> children;
    std::vector<uint8_t> prev;
    // Each pair of neighbouring offsets bounds one record, so there is one record fewer than
    // offsets.
    for (size_t i = 0; i + 1 < offs.size(); ++i) {
      const uint8_t* rec = &node[offs[i]];
      auto record_place = [&] { return where + " record " + std::to_string(i); };
      const size_t rec_size = offs[i + 1] - offs[i];
      size_t key_size = 0;
      if (!valid_key(kind, rec, rec_size, key_size)) {
        report(HfsProblemKind::NodeDescriptor, record_place(), "malformed key");
        continue;
      }
      std::vector<uint8_t> key(rec, rec + key_size);
      if (!prev.empty() && compare_keys(kind, prev.data(), key.data()) >= 0)
        report(HfsProblemKind::KeyOrder, record_place(), "not after record " + std::to_string(i - 1));
      // An index key must equal the first key of its child byte for byte, not merely sort the
      // same.
      if (i == 0 && !f.parent_key.empty() && f.parent_key != key)
        report(HfsProblemKind::IndexKey, where, "first key differs from the index key that points to it");
      // Leaf keys and variable-length index keys take their own length; other index keys fill the
      // space of the longest key. The data then starts at the next even offset: a 13-byte key has
      // its data at 14.
      size_t data_at = leaf || variable_index ? key_size : 2u + max_key;
      data_at += data_at & 1;
      if (data_at > rec_size) {
        report(HfsProblemKind::NodeDescriptor, record_place(), "no data");
        continue;
      }
      if (leaf) {
        // Compares across the boundary between two leaves, so it applies to the first record;
        // order inside a node was tested against `prev`.
        if (!last_key.empty() && compare_keys(kind, last_key.data(), key.data()) >= 0 && i == 0)
          report(HfsProblemKind::KeyOrder, record_place(), "not after the previous leaf's last key");
        last_key = key;
        ++records_seen;
        result.records.push_back({key, std::vector<uint8_t>(rec + data_at, rec + rec_size)});
      } else {
        if (rec_size - data_at < 4) {
          report(HfsProblemKind::NodeDescriptor, record_place(), "an index record without a child");
          continue;
        }
        // The child must have one level less. The key is copied because it is needed when the
        // child is visited, after the buffer has been reused.
        children.push_back({be32(rec + data_at), f.height - 1, key});
      }
      prev = std::move(key);
    }
    // Children are pushed in reverse so that the leftmost is walked first.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
  }

  if (depth > 0) {
    if (records_seen != leaf_records)
      report(HfsProblemKind::LeafChain, tree + " leaf record count" + off_by(leaf_records, records_seen),
             "the header counts " + std::to_string(leaf_records) + ", the leaves hold " + std::to_string(records_seen));
    if (!leaves.empty() && (leaves.front().number != first_leaf || leaves.back().number != last_leaf))
      report(HfsProblemKind::LeafChain, tree + " first and last leaf", "the header names others");
    // The links must match the order found by the walk, with zero at both ends. The first mismatch
    // ends the loop, so a broken chain gives one problem instead of many.
    for (size_t i = 0; i < leaves.size(); ++i) {
      const uint32_t want_next = i + 1 < leaves.size() ? leaves[i + 1].number : 0;
      const uint32_t want_prev = i > 0 ? leaves[i - 1].number : 0;
      if (leaves[i].flink != want_next || leaves[i].blink != want_prev) {
        report(HfsProblemKind::LeafChain, tree + " node " + std::to_string(leaves[i].number),
               "leaf links do not follow key order");
        break;
      }
    }
  }
  // The highest bit of a byte is the lowest node: node 10 is in byte 1 at shift 5, mask 0x20.
  // Nodes beyond the end of the map count as free.
  auto marked = [&](uint64_t n) { return n / 8 < map.size() && (map[n / 8] >> (7 - n % 8)) & 1; };
  uint32_t marked_count = 0;
  for (uint32_t n = 0; n < total_nodes; ++n) marked_count += marked(n);
  // The two searches are opposites: first nodes the tree uses but the map calls free, then nodes
  // the map calls used but nothing reached. Nodes below a skipped node appear in the second group.
  for_each_run(total_nodes, [&](uint64_t n) { return !marked(n) && in_use[n]; }, [&](uint64_t first, uint64_t count) {
    report(HfsProblemKind::NodeMap, tree + " " + run_place("node", first, count), "in use but free in the map");
  });
  for_each_run(total_nodes, [&](uint64_t n) { return marked(n) && !in_use[n]; }, [&](uint64_t first, uint64_t count) {
    report(HfsProblemKind::NodeMap, tree + " " + run_place("node", first, count), "marked used but not in the tree");
  });
  if (total_nodes - marked_count != free_nodes)
    report(HfsProblemKind::NodeMap, tree + " free node count" + off_by(free_nodes, total_nodes - marked_count),
           std::to_string(free_nodes) + ", the map has " + std::to_string(total_nodes - marked_count));
  result.readable = true;
  return result;
}

// Indexes the extents tree by where each record begins in its fork. Records too short for a
// 12-byte key or eight extents are passed over.
void Checker::load_overflow_extents(const TreeCheck& extents_tree) {
  for (const auto& r : extents_tree.records) {
    if (r.key.size() < 12 || r.data.size() < 64) continue;
    std::vector<Extent> list;
    for (int i = 0; i < 8; ++i) {
      Extent e{be32(&r.data[8 * i]), be32(&r.data[8 * i + 4])};
      if (e.count) list.push_back(e);
    }
    if (overflow_.size() < kMaxOverflowRecords)
      overflow_[{be32(&r.key[4]), r.key[2], be32(&r.key[8])}] = std::move(list);
  }
}

// Appends the overflow extents of a fork and checks that the extents add up to its size.
void Checker::add_overflow(Fork& fork, uint32_t file_id, uint8_t fork_type, const std::string& what) {
  // The number of blocks found so far is the key of the next record. If the fork record holds 40
  // of 100 blocks, the lookup is for start block 40; a record of 60 blocks completes the fork.
  uint64_t have = extent_blocks(fork);
  for (int guard = 0; have < fork.total_blocks && guard < 1 << 16; ++guard) {
    auto it = overflow_.find({file_id, fork_type, static_cast<uint32_t>(have)});
    // A record without blocks would not advance `have`, and the same lookup would repeat.
    if (it == overflow_.end() || it->second.empty()) break;
    for (const auto& e : it->second) fork.extents.push_back(e);
    have = extent_blocks(fork);
  }
  if (have != fork.total_blocks)
    report(HfsProblemKind::ForkSize, what + " block count",
           "the extents hold " + std::to_string(have) + " blocks, the fork says " + std::to_string(fork.total_blocks));
  // The logical size may be smaller than the blocks, as the last one need not be full, but never
  // larger.
  if (fork.logical_size > static_cast<uint64_t>(fork.total_blocks) * block_size_)
    report(HfsProblemKind::ForkSize, what + " logical size", std::to_string(fork.logical_size) + " exceeds its blocks");
}

// Records that `owner` uses these blocks. Exclusive claims take part in the overlap check; the
// others are just expected to be allocated. A range past the volume is reported and dropped, since
// the bitmap check indexes by block without testing.
void Checker::claim_range(uint64_t start, uint64_t count, const std::string& owner, bool exclusive) {
  if (start + count > total_blocks_) {
    report(HfsProblemKind::ExtentOutside, owner + " " + run_place("block", start, count),
           "reach past block " + std::to_string(total_blocks_));
    return;
  }
  (exclusive ? claims_ : marked_).push_back({start, count, owner});
}

// Call this after add_overflow, or the overflow extents are not claimed and their blocks look
// leaked.
void Checker::claim(const Fork& fork, const std::string& owner) {
  for (const auto& e : fork.extents) claim_range(e.start, e.count, owner, true);
}

// Works in two passes: the first gathers items and threads and claims the file forks, the second
// compares them. They cannot be compared while reading, because an item is filed under its
// parent's identifier and its thread under its own, so either may come first.
void Checker::check_catalog(const std::vector<LeafRecord>& records) {
  struct Item {
    uint32_t parent;
    std::u16string name;
    bool folder;
    uint32_t valence;
  };
  std::map<uint32_t, Item> items;
  struct Thread {
    uint32_t parent;
    std::u16string name;
    bool folder;
  };
  // Keyed by the identifier of the item described, which a thread record carries in the parent
  // field of its key.
  std::map<uint32_t, Thread> threads;
  // Counts the items found under each parent, for comparison with the valence the folder states.
  std::map<uint32_t, uint32_t> children;
  uint32_t files = 0, folders = 0, max_id = 0;
  for (const auto& r : records) {
    const uint32_t parent = be32(&r.key[2]);
    std::u16string name = units(&r.key[8], be16(&r.key[6]));
    const std::string where = "catalog record (" + std::to_string(parent) + ", \"" +
                              hfsplus::from_hfs_name(name) + "\")";
    if (r.data.size() < 2) {
      report(HfsProblemKind::CatalogRecord, where, "no record type");
      continue;
    }
    const uint16_t type = be16(r.data.data());
    if (type == 1 || type == 2) {
      // Type 1 is a folder and type 2 a file. A file record is 88 bytes followed by two forks of
      // 80, 248 in all.
      const size_t want = type == 1 ? 88 : 248;
      if (r.data.size() < want) {
        report(HfsProblemKind::CatalogRecord, where,
               std::to_string(r.data.size()) + " bytes, not " + std::to_string(want));
        continue;
      }
      const uint32_t id = be32(&r.data[8]);
      // The first record with an identifier wins. A duplicate is not counted as a file, folder or
      // child, and its forks claim nothing.
      if (items.count(id)) {
        report(HfsProblemKind::CatalogRecord, where, "identifier " + std::to_string(id) + " used twice");
        continue;
      }
      items[id] = {parent, name, type == 1, type == 1 ? be32(&r.data[4]) : 0};
      ++children[parent];
      max_id = std::max(max_id, id);
      if (type == 1) ++folders;
      else ++files;
      if (type == 2) {
        // Type 0 is the data fork at 88 and 0xFF the resource fork at 168. The type is also part
        // of the key for overflow extents.
        for (uint8_t fork_type : {uint8_t{0}, uint8_t{0xFF}}) {
          Fork f = parse_fork(&r.data[fork_type ? 168 : 88]);
          const std::string owner = where + (fork_type ? " resource fork" : " data fork");
          add_overflow(f, id, fork_type, owner);
          claim(f, owner);
        }
      }
    } else if (type == 3 || type == 4) {
      // The size is tested before the name length at 8 is read. A thread holds its name in the
      // data, so the name in its key must be empty.
      if (r.data.size() < 10 || r.data.size() < 10u + 2u * be16(&r.data[8]) || be16(&r.data[8]) > 255 ||
          !name.empty()) {
        report(HfsProblemKind::CatalogRecord, where, "malformed thread record");
        continue;
      }
      threads[parent] = {be32(&r.data[4]), units(&r.data[10], be16(&r.data[8])), type == 3};
    } else {
      report(HfsProblemKind::CatalogRecord, where, "unknown record type " + std::to_string(type));
    }
  }

  // The root folder always has identifier 2 and lies in the parent number 1, for which no record
  // exists.
  auto root = items.find(2);
  if (root == items.end() || !root->second.folder || root->second.parent != 1) {
    report(HfsProblemKind::RootFolder, "root folder record", "none with identifier 2 in parent 1");
  } else {
    auto t = threads.find(2);
    if (t == threads.end() || !t->second.folder)
      report(HfsProblemKind::RootThread, "root thread record", "missing");
    else if (t->second.parent != 1 || t->second.name != root->second.name)
      report(HfsProblemKind::RootThread, "root thread record",
             "names \"" + hfsplus::from_hfs_name(t->second.name) + "\" in " + std::to_string(t->second.parent) +
                 ", the root record \"" + hfsplus::from_hfs_name(root->second.name) + "\"");
  }
  for (const auto& [id, item] : items) {
    if (id != 2 && item.parent == 1)
      report(HfsProblemKind::RootFolder, "item " + std::to_string(id), "a second item at the root's level");
    // The root's thread was handled above under problem kinds of its own.
    if (id == 2) continue;
    auto t = threads.find(id);
    if (t == threads.end())
      report(HfsProblemKind::ThreadRecord, "thread record of item " + std::to_string(id), "missing");
    else if (t->second.folder != item.folder || t->second.parent != item.parent || t->second.name != item.name)
      report(HfsProblemKind::ThreadRecord, "thread record of item " + std::to_string(id), "disagrees with the item");
    // The count test guards the lookup: operator[] would otherwise insert an empty item for a
    // missing parent while `items` is being walked.
    if (item.parent != 1 && (!items.count(item.parent) || !items[item.parent].folder))
      report(HfsProblemKind::CatalogRecord, "parent of item " + std::to_string(id),
             "folder " + std::to_string(item.parent) + " is missing");
  }
  for (const auto& [id, t] : threads)
    if (!items.count(id))
      report(HfsProblemKind::ThreadRecord, "thread record of item " + std::to_string(id), "the item is missing");
  // A folder without children has no entry yet; operator[] then creates one with 0, the count
  // wanted.
  for (const auto& [id, item] : items)
    if (item.folder && item.valence != children[id])
      report(HfsProblemKind::Valence, "valence of folder " + std::to_string(id) + off_by(item.valence, children[id]),
             std::to_string(item.valence) + ", with " + std::to_string(children[id]) + " children");
  const uint32_t header_files = be32(header_ + kVolFileCount), header_folders = be32(header_ + kVolFolderCount);
  if (header_files != files)
    report(HfsProblemKind::Counts, "file count" + off_by(header_files, files),
           "the header counts " + std::to_string(header_files) + ", the catalog has " + std::to_string(files));
  // The header does not count the root folder, so 5 folder records should match a count of 4.
  // Testing `folders` first keeps the subtraction from wrapping when none were found.
  if (folders && header_folders != folders - 1)
    report(HfsProblemKind::Counts, "folder count" + off_by(header_folders, folders - 1),
           "the header counts " + std::to_string(header_folders) + ", the catalog has " + std::to_string(folders - 1));
  // Once identifiers are being reused, the next one may lie below the largest in use, so the test
  // applies just while that bit is clear.
  if (!(be32(header_ + kVolAttributes) & kIDsReusedBit) && be32(header_ + kVolNextCatalogID) <= max_id)
    report(HfsProblemKind::Counts, "next catalog identifier",
           std::to_string(be32(header_ + kVolNextCatalogID)) + " is not above the largest in use, " +
               std::to_string(max_id));
}

// Checks the journal of a journaled volume and marks its blocks as needing allocation. The marks
// are not exclusive, because files in the catalog may own the same blocks and that is no overlap.
void Checker::check_journal() {
  const uint32_t attrs = be32(header_ + kVolAttributes);
  if (!(attrs & kJournaledBit)) return;
  const uint32_t jib_block = be32(header_ + kVolJournalInfo);
  if (jib_block == 0 || jib_block >= total_blocks_) {
    report(HfsProblemKind::Journal, "journal info block", std::to_string(jib_block) + " out of range");
    return;
  }
  claim_range(jib_block, 1, "journal info block", false);
  uint8_t jib[180];
  if (!image_.read(static_cast<uint64_t>(jib_block) * block_size_, jib, sizeof jib)) {
    report(HfsProblemKind::Unreadable, "journal info block", "unreadable");
    return;
  }
  if (!(be32(jib) & 1)) return;  // the journal is on another device
  const uint64_t offset = be64(jib + 36), size = be64(jib + 44);
  const uint64_t volume_bytes = static_cast<uint64_t>(total_blocks_) * block_size_;
  // The journal must start on a block boundary. Testing the offset before subtracting it keeps the
  // last comparison from wrapping.
  if (offset % block_size_ || size < 1024 || offset > volume_bytes || size > volume_bytes - offset) {
    report(HfsProblemKind::Journal, "journal location",
           std::to_string(size) + " bytes at " + std::to_string(offset) + " do not lie on the volume's blocks");
    return;
  }
  // The length is rounded up to whole blocks: 10000 bytes in 4096-byte blocks take 3.
  claim_range(offset / block_size_, (size + block_size_ - 1) / block_size_, "journal", false);
  uint8_t jh[512];
  if (!image_.read(offset, jh, sizeof jh)) {
    report(HfsProblemKind::Unreadable, "journal header", "unreadable");
    return;
  }
  // The journal header may be in either byte order, unlike the big-endian volume structures. The
  // magic and the byte-order mark must both match in the same order, which then applies to the
  // fields below.
  const bool little = le32(jh) == 0x4A4E4C78 && le32(jh + 4) == 0x12345678;
  const bool big = be32(jh) == 0x4A4E4C78 && be32(jh + 4) == 0x12345678;
  if (!little && !big) {
    report(HfsProblemKind::Journal, "journal header", "no valid magic and byte-order mark");
    return;
  }
  auto u32 = [&](size_t at) { return little ? le32(jh + at) : be32(jh + at); };
  auto u64 = [&](size_t at) { return little ? le64(jh + at) : be64(jh + at); };
  const uint64_t start = u64(8), end = u64(16), jsize = u64(24);
  const uint32_t checksum = u32(36), header_size = u32(40);
  uint8_t copy[44];
  // The checksum covers the first 44 bytes with its own field taken as zero, so it is computed on
  // a copy.
  std::memcpy(copy, jh, sizeof copy);
  std::memset(copy + 36, 0, 4);
  uint32_t sum = 0;
  // For bytes 1 and 2 the sum goes from 0 to 1 and then to 0x100 ^ 3 = 0x103. The stored value is
  // the complement of the final sum.
  for (uint8_t b : copy) sum = (sum << 8) ^ (sum + b);
  if (~sum != checksum) report(HfsProblemKind::Journal, "journal header checksum", "wrong");
  if (jsize != size) report(HfsProblemKind::Journal, "journal header size", "disagrees with the journal info block");
  // Start and end are byte offsets within the journal and must lie between its header and its end.
  // They are compared with each other after that; equal values mean an empty journal.
  if (header_size < 512 || header_size > jsize || start < header_size || end < header_size || start >= jsize ||
      end >= jsize)
    report(HfsProblemKind::Journal, "journal start and end", "they or the header size are out of range");
  else if (start != end)
    report(HfsProblemKind::Journal, "journal transactions", "some were not replayed");
}

// Compares the bitmap with the header's free count and with the recorded claims. It has to follow
// the steps that claim blocks, or blocks with a rightful owner would be reported as leaked.
void Checker::check_bitmap() {
  const Fork& alloc = special_[kAllocation];
  // One bit per block, rounded up: 1001 blocks need 126 bytes.
  const uint64_t need = (static_cast<uint64_t>(total_blocks_) + 7) / 8;
  if (alloc.logical_size < need) {
    report(HfsProblemKind::ForkSize, "allocation file logical size", "smaller than the bitmap of the volume");
    return;
  }
  // Takes the smallest bound, so a damaged size cannot cause a huge allocation. The test below
  // then makes sure that what remains still covers the volume.
  const uint64_t bytes = std::min<uint64_t>({alloc.logical_size, extent_blocks(alloc) * block_size_, kMaxBitmapBytes});
  std::vector<uint8_t> bitmap(bytes);
  if (bytes < need || !read_fork(alloc, 0, bitmap.data(), bytes)) {
    report(HfsProblemKind::Unreadable, "allocation file", "unreadable");
    return;
  }
  auto bit = [&](uint64_t b) { return (bitmap[b / 8] >> (7 - b % 8)) & 1; };
  uint64_t set = 0;
  // Whole bytes are counted at once and the remaining blocks one by one: of 1001 blocks, 125 bytes
  // cover the first 1000 and the second loop tests block 1000.
  for (uint64_t i = 0; i < total_blocks_ / 8; ++i) set += static_cast<uint64_t>(__builtin_popcount(bitmap[i]));
  for (uint64_t b = total_blocks_ / 8 * 8; b < total_blocks_; ++b) set += bit(b);
  const uint32_t free_blocks = be32(header_ + kVolFreeBlocks);
  if (set != static_cast<uint64_t>(total_blocks_) - free_blocks)
    report(HfsProblemKind::BitmapFreeCount, "free block count" + off_by(total_blocks_ - free_blocks, set),
           "the bitmap marks " + std::to_string(set) + " blocks used, the header " +
               std::to_string(total_blocks_ - free_blocks) + " (" + std::to_string(free_blocks) + " free)");
  uint64_t past = 0;
  // Covers the spare bits of the last byte and the rest of the allocation file, as far as it was
  // read.
  for (uint64_t b = total_blocks_; b < bytes * 8; ++b) past += bit(b);
  if (past)
    report(HfsProblemKind::BitmapPastEnd, std::to_string(past) + " bits past the last block", "set in the bitmap");

  // The blocks holding the two headers count as used.
  claim_range(0, (1024 + 512 + block_size_ - 1) / block_size_, "primary volume header", true);
  // The last block (two of 512 bytes) is reserved for the alternate header even when the
  // volume's size leaves that header in the slack past the last whole block.
  const uint64_t tail = block_size_ <= 512 ? 2 : 1;
  // With 1000 blocks of 4096 bytes and no slack both terms give 999, so one block is claimed. With
  // 1024 or more bytes of slack the first term becomes 1000 or higher, and the second still
  // reserves block 999.
  const uint64_t alt = std::min<uint64_t>((image_.size() - 1024) / block_size_, total_blocks_ - std::min<uint64_t>(tail, total_blocks_));
  claim_range(alt, total_blocks_ - alt, "alternate volume header", true);

  // After sorting by start, each claim is compared with the one before it. Ranges that merely
  // touch do not overlap: blocks 10-19 end where a claim starting at 20 begins.
  std::sort(claims_.begin(), claims_.end(), [](const Claim& a, const Claim& b) { return a.start < b.start; });
  for (size_t i = 1; i < claims_.size(); ++i) {
    const Claim& a = claims_[i - 1];
    const Claim& b = claims_[i];
    if (b.start < a.start + a.count)
      report(HfsProblemKind::ExtentOverlap, a.owner + " and " + b.owner + " at block " + std::to_string(b.start),
             "they share blocks");
  }
  const bool track = total_blocks_ <= kMaxTrackedBlocks;
  std::vector<uint8_t> owned(track ? (total_blocks_ + 7) / 8 : 0, 0);
  // Both lists must be allocated and both count as owners, so journal blocks are not taken for
  // leaks.
  for (const auto* list : {&claims_, &marked_}) {
    for (const auto& c : *list) {
      uint64_t missing = 0;
      for (uint64_t b = c.start; b < c.start + c.count; ++b) {
        missing += !bit(b);
        // Uses the bit order of the bitmap, highest bit first, so the two can be compared with the
        // same shift below.
        if (track) owned[b / 8] |= static_cast<uint8_t>(0x80 >> (b % 8));
      }
      if (missing)
        report(HfsProblemKind::ExtentUnallocated, c.owner + " " + run_place("block", c.start, c.count),
               std::to_string(missing) + " of them are free in the bitmap");
    }
  }
  // Each run of leaked blocks is a problem of its own, so that one more leaked block shows as a
  // new problem even on a volume that leaked before.
  if (track) {
    // If the catalog could not be walked, its files made no claims and their blocks are reported
    // here as well.
    for_each_run(total_blocks_, [&](uint64_t b) { return bit(b) && !((owned[b / 8] >> (7 - b % 8)) & 1); },
                 [&](uint64_t first, uint64_t count) {
                   report(HfsProblemKind::BlockLeak, run_place("block", first, count),
                          "marked used but belonging to nothing");
                 });
  }
}

// The order of the steps carries data from one to the next: the header supplies the forks, the
// extents tree completes them, the catalog adds the file forks, and the bitmap check uses the
// claims of them all.
void Checker::run() {
  if (!check_header()) return;
  check_alternate();
  // The extents overflow file describes the others' further extents, so it comes first.
  add_overflow(special_[kExtents], kSpecialIDs[kExtents], 0, kSpecialNames[kExtents]);
  TreeCheck extents_tree = check_tree("extents overflow file", KeyKind::Extents, special_[kExtents]);
  load_overflow_extents(extents_tree);
  for (int i : {kAllocation, kCatalog, kAttributes, kStartup}) add_overflow(special_[i], kSpecialIDs[i], 0, kSpecialNames[i]);
  // Claimed once the overflow extents have been appended, so these are included.
  for (int i = 0; i < 5; ++i) claim(special_[i], kSpecialNames[i]);
  TreeCheck catalog_tree = check_tree("catalog file", KeyKind::Catalog, special_[kCatalog]);
  if (catalog_tree.readable) check_catalog(catalog_tree.records);
  // The attributes file is optional, and one without blocks has no header node to read. Its
  // records are not used further.
  if (special_[kAttributes].total_blocks) check_tree("attributes file", KeyKind::Attributes, special_[kAttributes]);
  check_journal();
  check_bitmap();
  report_left_out();
}

// With 23 problems of a kind, 20 are listed and this adds "3 more". It appends to the list
// directly, because report() would drop the line as over the limit.
void Checker::report_left_out() {
  for (const auto& [kind, count] : reported_) {
    if (count > kMaxReportsPerKind) {
      const std::string more = std::to_string(count - kMaxReportsPerKind) + " more";
      problems_.push_back({kind, more, more + " of this kind"});
    }
  }
}

}  // namespace

// Failure to open the image is returned as a problem like the others, so an empty result means
// that the checks ran and found nothing.
std::vector<HfsProblem> check_hfsplus(const std::string& path, const HfsCheckOptions& options) {
  std::vector<HfsProblem> problems;
  Image image;
  std::string error;
  if (!image.open(path, options.offset, options.size, error)) {
    problems.push_back({HfsProblemKind::Unreadable, "image", error});
    return problems;
  }
  Checker(image, problems).run();
  return problems;
}

const char* problem_name(HfsProblemKind kind) {
  switch (kind) {
    case HfsProblemKind::Unreadable: return "unreadable";
    case HfsProblemKind::Header: return "header";
    case HfsProblemKind::AlternateHeader: return "alternate-header";
    case HfsProblemKind::BitmapFreeCount: return "bitmap-free-count";
    case HfsProblemKind::BitmapPastEnd: return "bitmap-past-end";
    case HfsProblemKind::ExtentOutside: return "extent-outside";
    case HfsProblemKind::ExtentUnallocated: return "extent-unallocated";
    case HfsProblemKind::ExtentOverlap: return "extent-overlap";
    case HfsProblemKind::BlockLeak: return "block-leak";
    case HfsProblemKind::ForkSize: return "fork-size";
    case HfsProblemKind::BTreeHeader: return "btree-header";
    case HfsProblemKind::NodeDescriptor: return "node-descriptor";
    case HfsProblemKind::KeyOrder: return "key-order";
    case HfsProblemKind::IndexKey: return "index-key";
    case HfsProblemKind::LeafChain: return "leaf-chain";
    case HfsProblemKind::NodeMap: return "node-map";
    case HfsProblemKind::CatalogRecord: return "catalog-record";
    case HfsProblemKind::RootFolder: return "root-folder";
    case HfsProblemKind::RootThread: return "root-thread";
    case HfsProblemKind::ThreadRecord: return "thread-record";
    case HfsProblemKind::Counts: return "counts";
    case HfsProblemKind::Valence: return "valence";
    case HfsProblemKind::Journal: return "journal";
  }
  return "unknown";
}

// Gives one line per problem, and an empty string for an empty list.
std::string describe(const std::vector<HfsProblem>& problems) {
  std::string out;
  for (const auto& p : problems) out += std::string(problem_name(p.kind)) + ": " + p.message + "\n";
  return out;
}

bool has_problem(const std::vector<HfsProblem>& problems, HfsProblemKind kind) {
  return std::any_of(problems.begin(), problems.end(), [&](const HfsProblem& p) { return p.kind == kind; });
}

// Returns the problems of `after` that `before` does not account for, matched by kind and place
// but not by message. Repeats are counted: if a place occurs once before and twice after, the
// second occurrence is new. The result keeps the order of `after`.
std::vector<HfsProblem> new_problems(const std::vector<HfsProblem>& before, const std::vector<HfsProblem>& after) {
  std::map<std::pair<HfsProblemKind, std::string>, size_t> known;
  for (const HfsProblem& p : before) ++known[{p.kind, p.place}];
  std::vector<HfsProblem> added;
  for (const HfsProblem& p : after) {
    // A problem unknown before starts at 0 here and is therefore added.
    size_t& left = known[{p.kind, p.place}];
    if (left > 0)
      --left;
    else
      added.push_back(p);
  }
  return added;
}

}  // namespace qmtest
