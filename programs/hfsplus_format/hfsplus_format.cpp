/*
 * Creates an HFS+ or HFSX volume, optionally filled from a source folder. The options and the
 * catalog's names are checked before the target is opened, since opening can already create or
 * extend a file. Then the special files are sized, and everything is placed front to back by one
 * cursor. The catalog records are made twice: first to learn their sizes, then again once the
 * files have their blocks. Writing starts by wiping old signatures and ends with the two volume
 * headers.
 */
#include "programs/hfsplus_format/hfsplus_format.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <climits>
#include <ctime>

#include "programs/hfsplus_format/btree_builder.h"
#include "programs/hfsplus_format/format_target.h"
#include "programs/hfsplus_format/hfsplus_structures.h"
#include "programs/hfsplus_format/hfsplus_unicode.h"
#include "programs/hfsplus_format/source_tree.h"

namespace hfsplus {
namespace {

constexpr uint32_t kSmallTreeNodeSize = 4096;   // extents overflow and attributes files
constexpr uint32_t kJournalHeaderSize = 512;
constexpr uint32_t kJournalBlockListSize = 4096;
constexpr size_t kJournalInfoSize = 180;
constexpr uint64_t kWipeBytes = 64 * 1024;      // old signatures live near either end
constexpr uint64_t MiB = 1024 * 1024;

constexpr uint16_t kFinderInvisible = 0x4000;
constexpr uint16_t kFinderNameLocked = 0x1000;

// Rounds up to a multiple of m, which need not be a power of two: 5000 with m = 4096 gives 8192.
uint64_t round_up(uint64_t v, uint64_t m) { return (v + m - 1) / m * m; }
uint64_t clamp(uint64_t v, uint64_t lo, uint64_t hi) { return std::max(lo, std::min(v, hi)); }

// One catalog entry: a folder, file or link from the source, the root, or a journal file.
struct Entry {
  SourceItem item;
  Fork data;
  uint16_t finder_flags = 0;
  // Exactly four bytes are copied from these pointers, so a replacement must be a literal of at
  // least four characters.
  const char* type = "\0\0\0\0";
  const char* creator = "\0\0\0\0";
  bool from_source = false;
};

// Hands out runs of allocation blocks from the front of the volume.
class BlockCursor {
 public:
  // Expects first <= limit; both methods then keep next_ <= limit_, so the subtraction in take
  // cannot wrap.
  BlockCursor(uint32_t first, uint32_t limit) : next_(first), limit_(limit) {}
  bool take(uint64_t count, Extent& extent) {
    // A refused request leaves the cursor where it was. A count of 0 succeeds and yields an empty
    // extent.
    if (count > limit_ - next_) return false;
    extent = {next_, static_cast<uint32_t>(count)};
    next_ += static_cast<uint32_t>(count);
    return true;
  }
  void skip(uint32_t count) { next_ = std::min(limit_, next_ + count); }
  uint32_t next() const { return next_; }

 private:
  uint32_t next_;
  uint32_t limit_;
};

Fork contiguous_fork(const Extent& e, uint64_t logical_size, uint32_t clump) {
  Fork f;
  f.logical_size = logical_size;
  f.clump_size = clump;
  f.total_blocks = e.count;
  // An empty extent is not stored, so its start block does not end up in the fork of an empty
  // file.
  if (e.count) f.extents[0] = e;
  return f;
}

// Counts whole bytes first, then the remaining bits from the most significant down. For 20 bits
// that is two bytes and the top four bits of the third. Bits beyond `bits` are ignored, which
// matters because the bitmap can be larger than the volume.
uint64_t count_bits(const std::vector<uint8_t>& map, uint64_t bits) {
  uint64_t n = 0, full = bits / 8;
  for (uint64_t i = 0; i < full; ++i) n += static_cast<uint64_t>(__builtin_popcount(map[i]));
  for (uint64_t b = full * 8; b < bits; ++b) n += (map[b / 8] >> (7 - b % 8)) & 1;
  return n;
}

std::vector<uint8_t> catalog_key(uint32_t parent, const std::u16string& name) {
  std::vector<uint8_t> k(8 + 2 * name.size());
  // The key length leaves out its own two bytes: a two-character name stores 10 in a key of 12
  // bytes.
  put16(&k[0], static_cast<uint16_t>(6 + 2 * name.size()));
  put32(&k[2], parent);
  put16(&k[6], static_cast<uint16_t>(name.size()));
  for (size_t i = 0; i < name.size(); ++i) put16(&k[8 + 2 * i], static_cast<uint16_t>(name[i]));
  return k;
}

// Fills the fields that lie at the same offsets in folder and file records. It expects a zeroed
// record, because the fields it skips are not cleared.
void put_common(uint8_t* r, const Entry& e) {
  const SourceItem& it = e.item;
  put32(r + 8, it.id);
  put32(r + 12, hfs_time(it.modify_time));  // create: the host keeps no birth time for us
  put32(r + 16, hfs_time(it.modify_time));
  put32(r + 20, hfs_time(it.change_time));
  put32(r + 24, hfs_time(it.access_time));
  put32(r + 28, 0);                          // backup
  put32(r + 32, it.uid);
  put32(r + 36, it.gid);
  put16(r + 42, it.mode);
  // Some readers expect the date added that later writers keep in the extended Finder info.
  put32(r + kDateAddedOffset, static_cast<uint32_t>(std::clamp<int64_t>(it.modify_time, INT32_MIN, INT32_MAX)));
}

struct CatalogRecord {
  uint32_t parent;
  std::u16string name;
  BTreeRecord record;
};

CatalogRecord leaf_record(const Entry& e) {
  const SourceItem& it = e.item;
  CatalogRecord cr{it.parent_id, it.name, {}};
  std::vector<uint8_t> bytes = catalog_key(it.parent_id, it.name);
  cr.record.key_size = bytes.size();
  const size_t at = bytes.size();
  if (it.kind == ItemKind::Folder) {
    bytes.resize(at + kFolderRecordSize, 0);
    uint8_t* r = &bytes[at];
    put16(r, kFolderRecord);
    put16(r + 2, kHasDateAdded);
    // The valence is the number of direct children and has to match the records that name this
    // folder as their parent.
    put32(r + 4, it.valence);
    put_common(r, e);
    put16(r + 56, e.finder_flags);
  } else {
    bytes.resize(at + kFileRecordSize, 0);
    uint8_t* r = &bytes[at];
    put16(r, kFileRecord);
    // The thread flag holds because catalog_records adds a thread record for each entry.
    put16(r + 2, kFileThreadExists | kHasDateAdded);
    put_common(r, e);
    std::memcpy(r + 48, e.type, 4);
    std::memcpy(r + 52, e.creator, 4);
    put16(r + 56, e.finder_flags);
    // This is the data fork; the resource fork after it stays zero, meaning empty.
    put_fork(r + 88, e.data);
  }
  cr.record.bytes = std::move(bytes);
  return cr;
}

CatalogRecord thread_record(const Entry& e) {
  const SourceItem& it = e.item;
  // A thread is keyed by the item's own ID and an empty name, and its data gives the parent and
  // the name. That lets a reader go from an ID to the main record. Having an empty name, a
  // folder's thread sorts ahead of the folder's children.
  CatalogRecord cr{it.id, u"", {}};
  std::vector<uint8_t> bytes = catalog_key(it.id, u"");
  cr.record.key_size = bytes.size();
  const size_t at = bytes.size();
  bytes.resize(at + 10 + 2 * it.name.size(), 0);
  uint8_t* r = &bytes[at];
  put16(r, it.kind == ItemKind::Folder ? kFolderThreadRecord : kFileThreadRecord);
  put32(r + 4, it.parent_id);
  put16(r + 8, static_cast<uint16_t>(it.name.size()));
  for (size_t i = 0; i < it.name.size(); ++i) put16(r + 10 + 2 * i, static_cast<uint16_t>(it.name[i]));
  cr.record.bytes = std::move(bytes);
  return cr;
}

// The catalog's leaf records in key order; false when two names of a folder collide.
bool catalog_records(const std::vector<Entry>& entries, bool case_sensitive, std::vector<BTreeRecord>& out,
                     std::string& error) {
  std::vector<CatalogRecord> all;
  all.reserve(entries.size() * 2);
  for (const auto& e : entries) {
    all.push_back(leaf_record(e));
    all.push_back(thread_record(e));
  }
  // The order must be the one announced by the compare type in the catalog's header node, or
  // lookups would take wrong turns. Both follow from the same case_sensitive option.
  const auto compare = case_sensitive ? compare_names_binary : compare_names;
  std::sort(all.begin(), all.end(), [compare](const CatalogRecord& a, const CatalogRecord& b) {
    if (a.parent != b.parent) return a.parent < b.parent;
    return compare(a.name, b.name) < 0;
  });
  // After sorting, equal keys are neighbours, so one pass finds them. This also catches a source
  // that has its own ".journal" at the top while a journal is being made.
  for (size_t i = 1; i < all.size(); ++i) {
    if (all[i].parent == all[i - 1].parent && compare(all[i].name, all[i - 1].name) == 0) {
      // Case-sensitive names still collide when they decompose to the same characters.
      error = "the names \"" + from_hfs_name(all[i - 1].name, true) + "\" and \"" +
              from_hfs_name(all[i].name, true) + "\" in one folder are the same to a " +
              (case_sensitive ? "case-sensitive" : "case-insensitive") + " volume";
      return false;
    }
  }
  out.clear();
  out.reserve(all.size());
  for (auto& r : all) out.push_back(std::move(r.record));
  return true;
}

uint32_t find_folder(const std::vector<Entry>& entries, const std::string& relative, std::string& error) {
  std::string want = relative;
  while (!want.empty() && want.back() == '/') want.pop_back();
  while (!want.empty() && want.front() == '/') want.erase(0, 1);
  // A path of slashes alone means the root. Otherwise "/System/Library/" is looked up as
  // "System/Library".
  if (want.empty()) return kRootFolderID;
  for (const auto& e : entries)
    if (e.from_source && e.item.relative_path == want) {
      if (e.item.kind == ItemKind::Folder) return e.item.id;
      // A file of that name ends the search and gives the same error as a missing folder.
      break;
    }
  error = "no folder " + relative + " in the source";
  // Zero signals failure, which works because it is not the ID of a folder.
  return 0;
}

uint64_t random_identifier() {
  uint64_t id = 0;
  // Draws again until both 32-bit halves are non-zero. The clock is the fallback when getrandom
  // does not deliver all eight bytes, and the multiplication spreads its value over both halves.
  while ((id >> 32) == 0 || (id & 0xFFFFFFFFu) == 0) {
    if (getrandom(&id, sizeof id, 0) != sizeof id) id = static_cast<uint64_t>(std::time(nullptr)) * 0x9E3779B97F4A7C15ull;
  }
  return id;
}

// Each step mixes the shifted sum with the sum plus the next byte, and the result is inverted. The
// bytes 1, 2 give 1, then 0x100 ^ 3 = 0x103, so the checksum is 0xFFFFFEFC.
uint32_t journal_checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = (sum << 8) ^ (sum + p[i]);
  return ~sum;
}

// The journal header is stored low byte first, unlike the big-endian HFS+ structures;
// kJournalEndian, written the same way, tells a reader which order was used.
void put_le32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i)); }
void put_le64(uint8_t* p, uint64_t v) { for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i)); }

// Writes the used nodes of a tree through its (contiguous) fork.
bool write_tree(FormatTarget& target, const Fork& fork, uint32_t block_size, const BuiltTree& tree,
                std::string& error) {
  // Looks at the first extent alone, so the fork must be in one piece. Node n lies at n times the
  // node size, whatever the block size is.
  const uint64_t base = static_cast<uint64_t>(fork.extents[0].start) * block_size;
  for (size_t n = 0; n < tree.nodes.size(); ++n) {
    const auto& node = tree.nodes[n];
    if (!target.write(base + n * node.size(), node.data(), node.size(), error)) return false;
  }
  return true;
}

// Copies a source file (or a link's target) into its blocks, the last block padded with zeros.
bool write_data(FormatTarget& target, const Entry& e, uint32_t block_size,
                std::vector<std::string>& warnings, std::string& error) {
  if (e.data.total_blocks == 0) return true;
  const uint64_t base = static_cast<uint64_t>(e.data.extents[0].start) * block_size;
  const uint64_t room = static_cast<uint64_t>(e.data.total_blocks) * block_size;
  if (e.item.kind == ItemKind::Symlink) {
    std::vector<uint8_t> buf(room, 0);
    // The blocks were counted from item.size, so that must be no less than the length of the link
    // target for the copy to fit.
    std::memcpy(buf.data(), e.item.link_target.data(), e.item.link_target.size());
    return target.write(base, buf.data(), buf.size(), error);
  }
  // With O_NOFOLLOW the open fails if a link has taken the file's place since the scan, instead of
  // copying what the link points to.
  int fd = ::open(e.item.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = "cannot open " + e.item.path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<uint8_t> buf(std::min<uint64_t>(room, 4 * MiB));
  uint64_t done = 0;
  bool ok = true;
  // Each round writes a full chunk, so the padding goes out with the data. A file of 5000 bytes in
  // 4096-byte blocks has room for 8192: 5000 are read and 3192 are zeroed.
  while (done < room) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), room - done));
    size_t got = 0;
    while (done + got < e.data.logical_size && got < want) {
      // Never asks for more than the scanned size, so a file that has grown since is cut at the
      // length its catalog record gives.
      size_t ask = static_cast<size_t>(std::min<uint64_t>(want - got, e.data.logical_size - done - got));
      ssize_t n = pread(fd, buf.data() + got, ask, static_cast<off_t>(done + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = "cannot read " + e.item.path + ": " + std::strerror(errno);
        ok = false;
        break;
      }
      // The size and blocks are already in the catalog, so the copy goes on with zeros instead of
      // changing them.
      if (n == 0) {
        warnings.push_back(e.item.path + " became shorter while it was copied; padded with zeros");
        break;
      }
      got += static_cast<size_t>(n);
    }
    if (!ok) break;
    std::memset(buf.data() + got, 0, want - got);
    if (!target.write(base + done, buf.data(), want, error)) {
      ok = false;
      break;
    }
    done += want;
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool format_volume(const FormatOptions& o, FormatReport& report, std::string& error) {
  report = FormatReport{};
  const uint32_t B = o.block_size;
  // has_single_bit also turns down 0, which matters because B is used as a divisor below.
  if (!std::has_single_bit(B) || B < 512 || B > 65536) {
    error = "block size must be a power of two from 512 to 65536";
    return false;
  }
  if (o.allocation_extents < 1 || o.allocation_extents > 8) {
    error = "the allocation file can have 1 to 8 extents";
    return false;
  }
  if (o.catalog_node_size && (!std::has_single_bit(o.catalog_node_size) || o.catalog_node_size < 4096 ||
                              o.catalog_node_size > 32768)) {
    error = "catalog node size must be 4096, 8192, 16384 or 32768";
    return false;
  }
  std::u16string volume_name;
  // The length is checked after conversion, since decomposing can turn one character into several
  // units.
  if (!to_hfs_name(o.volume_name, volume_name) || volume_name.empty() || volume_name.size() > 255) {
    error = "the volume name must be valid UTF-8 of 1 to 255 UTF-16 units once decomposed";
    return false;
  }
  const int64_t now = o.time ? *o.time : static_cast<int64_t>(std::time(nullptr));

  // The catalog's entries: root, the journal's files, then the source tree.
  std::vector<Entry> entries;
  Entry root;
  root.item.kind = ItemKind::Folder;
  root.item.id = kRootFolderID;
  root.item.parent_id = kRootParentID;
  root.item.name = volume_name;
  root.item.uid = o.root_uid;
  root.item.gid = o.root_gid;
  root.item.mode = static_cast<uint16_t>(S_IFDIR | (o.root_mode & 07777));
  root.item.access_time = root.item.modify_time = root.item.change_time = now;
  // The order of entries is relied on later: index 0 is the root and, with a journal, 1 is the
  // journal and 2 its info block.
  entries.push_back(root);
  // The next unused catalog ID. It goes into the volume header at the end, so it must stay above
  // the IDs handed out.
  uint32_t next_id = kFirstUserID;
  if (o.journaled) {
    for (const char* name : {".journal", ".journal_info_block"}) {
      Entry j;
      j.item.kind = ItemKind::File;
      j.item.id = next_id++;
      j.item.parent_id = kRootFolderID;
      to_hfs_name(name, j.item.name);
      j.item.mode = S_IFREG | 0400;
      j.item.access_time = j.item.modify_time = j.item.change_time = now;
      j.finder_flags = kFinderInvisible | kFinderNameLocked;
      j.type = "jrnl";
      j.creator = "hfs+";
      entries.push_back(j);
      ++entries[0].item.valence;
    }
  }
  if (!o.source.empty()) {
    SourceItem root_attrs;
    std::vector<SourceItem> items;
    if (!scan_source(o.source, kRootFolderID, next_id, root_attrs, items, report.warnings, error))
      return false;
    // The source folder's owner, mode and dates replace those from the options, while the root
    // keeps the volume's name. The valence is added to, not replaced, because the journal's two
    // files are already counted.
    SourceItem& r = entries[0].item;
    r.uid = root_attrs.uid;
    r.gid = root_attrs.gid;
    r.mode = root_attrs.mode;
    r.access_time = root_attrs.access_time;
    r.modify_time = root_attrs.modify_time;
    r.change_time = root_attrs.change_time;
    r.valence += root_attrs.valence;
    for (auto& it : items) {
      Entry e;
      e.from_source = true;
      if (it.kind == ItemKind::Symlink) {
        // HFS+ keeps a symbolic link as a file whose data is the target path; this type and
        // creator mark it as a link.
        e.type = "slnk";
        e.creator = "rhap";
      }
      e.item = std::move(it);
      entries.push_back(std::move(e));
    }
  }
  uint32_t open_folder = 0, blessed_folder = 0;
  // The assignment inside the condition stores the folder's ID, and 0 means that it was not found.
  if (!o.open_folder.empty() && !(open_folder = find_folder(entries, o.open_folder, error))) return false;
  if (!o.blessed_folder.empty() && !(blessed_folder = find_folder(entries, o.blessed_folder, error)))
    return false;

  std::vector<BTreeRecord> records;
  // The forks are still empty in this first pass. It finds colliding names before the target is
  // touched and supplies the record sizes for the catalog's size.
  if (!catalog_records(entries, o.case_sensitive, records, error)) return false;

  FormatTarget target;
  if (!target.open(o.target, o.offset, o.size, error)) return false;
  const uint64_t volume_bytes = target.volume_size();
  if (volume_bytes % 512) {
    error = "the volume size must be a multiple of 512 bytes";
    return false;
  }
  if (volume_bytes / B > 0xFFFFFFFFull) {
    error = "the volume has more than 2^32 - 1 blocks; use a larger block size";
    return false;
  }
  const uint32_t total = static_cast<uint32_t>(volume_bytes / B);
  // Covers the boot area and the header, 1536 bytes in all: three blocks of 512, two of 1024, or
  // one of 2048 and up.
  const uint32_t head_blocks = static_cast<uint32_t>((kHeaderOffset + kHeaderSize + B - 1) / B);
  // The alternate header starts 1024 bytes before the end, and those 1024 bytes make two blocks of
  // 512.
  const uint32_t tail_blocks = B <= 512 ? 2 : 1;
  if (total < head_blocks + tail_blocks + 8) {
    error = "the volume is too small";
    return false;
  }

  // Sizes of the special files.
  const uint64_t capacity_blocks = std::max<uint64_t>(total, o.bitmap_capacity / B);
  if (capacity_blocks > 0xFFFFFFFFull) {
    error = "the bitmap capacity exceeds 2^32 - 1 blocks";
    return false;
  }
  // One bit per block, rounded up to whole blocks: 1 GiB in 4096-byte blocks is 262144 bits, or
  // 32768 bytes, which is 8 blocks.
  const uint32_t bitmap_blocks = static_cast<uint32_t>(round_up((capacity_blocks + 7) / 8, B) / B);
  if (bitmap_blocks < o.allocation_extents) {
    error = "the allocation file has fewer blocks than the extents asked for";
    return false;
  }
  // A 512th of the volume, kept between 16 KiB and 4 MiB, so 1 GiB gives 2 MiB. Rounding to the
  // larger of block and node size yields whole numbers of both, as each is a power of two.
  const uint64_t small_tree_bytes =
      round_up(clamp(volume_bytes / 512, 4 * kSmallTreeNodeSize, 4 * MiB), std::max<uint64_t>(B, kSmallTreeNodeSize));
  const uint32_t catalog_node = o.catalog_node_size ? o.catalog_node_size : (volume_bytes < 32 * MiB ? 4096 : 8192);
  const uint64_t catalog_unit = std::max<uint64_t>(B, catalog_node);
  BTreeShape catalog_shape{catalog_node, kCatalogMaxKeyLength, kBTBigKeys | kBTVariableIndexKeys,
                           o.case_sensitive ? kBinaryCompare : uint8_t{0}, 0};
  // The requested size is a minimum: a larger default or a larger source tree raises it.
  uint64_t catalog_bytes = std::max<uint64_t>(o.catalog_size, clamp(volume_bytes / 256, 8 * catalog_node, 64 * MiB));
  {
    const uint64_t content = btree_content_nodes(catalog_shape, records);
    // Free nodes for later changes: a quarter of the content, but no fewer than 8.
    const uint64_t spare = std::max<uint64_t>(content / 4, 8);
    // Repeats because a bigger catalog may itself need more map nodes. With 8192-byte nodes, 1000
    // content nodes and 250 spare ones need 1251 with the header. A 4 MiB start has 512, so the
    // size is raised to 1251 nodes and passes on the next round.
    for (;;) {
      catalog_bytes = round_up(catalog_bytes, catalog_unit);
      const uint64_t nodes = catalog_bytes / catalog_node;
      if (nodes > 0xFFFFFFFFull) {
        error = "the catalog would need more than 2^32 - 1 nodes";
        return false;
      }
      const uint64_t used = 1 + btree_map_nodes(catalog_node, static_cast<uint32_t>(nodes)) + content;
      if (used + spare <= nodes) break;
      catalog_bytes = (used + spare) * catalog_node;
    }
  }
  // The default is a 128th of the volume between 512 KiB and 512 MiB, so 1 GiB gets 8 MiB.
  const uint64_t journal_bytes =
      o.journaled ? round_up(o.journal_size ? o.journal_size : clamp(volume_bytes / 128, 512 * 1024, 512 * MiB), B) : 0;
  if (o.journaled && journal_bytes < 2 * kJournalBlockListSize) {
    error = "the journal is too small";
    return false;
  }

  // Placement, front to back; the last blocks hold the alternate header.
  BlockCursor cursor(head_blocks, total - tail_blocks);
  const std::string no_room = "the volume of " + std::to_string(volume_bytes) + " bytes is too small for ";
  Fork allocation;
  allocation.total_blocks = bitmap_blocks;
  allocation.logical_size = static_cast<uint64_t>(bitmap_blocks) * B;
  allocation.clump_size = B;
  for (unsigned i = 0; i < o.allocation_extents; ++i) {
    // The first pieces take the remainder: 8 blocks in 3 extents become 3, 3 and 2.
    uint32_t piece = bitmap_blocks / o.allocation_extents + (i < bitmap_blocks % o.allocation_extents ? 1 : 0);
    if (i > 0) cursor.skip(1);  // a free block between pieces keeps them separate extents
    if (!cursor.take(piece, allocation.extents[i])) {
      error = no_room + "its allocation file";
      return false;
    }
  }
  Extent jib, journal, extents_ext, attributes_ext, catalog_ext;
  if (o.journaled && (!cursor.take(1, jib) || !cursor.take(journal_bytes / B, journal))) {
    error = no_room + "its journal";
    return false;
  }
  if (!cursor.take(small_tree_bytes / B, extents_ext) ||
      (o.attributes_file && !cursor.take(small_tree_bytes / B, attributes_ext)) ||
      !cursor.take(catalog_bytes / B, catalog_ext)) {
    error = no_room + "its B-trees";
    return false;
  }
  // The end of the metadata, used below for the range to clear and as a fallback allocation hint.
  const uint32_t metadata_end = cursor.next();
  if (o.journaled) {
    entries[1].data = contiguous_fork(journal, journal_bytes, 0);
    entries[2].data = contiguous_fork(jib, B, 0);
  }
  for (auto& e : entries) {
    if (!e.from_source || e.item.kind == ItemKind::Folder) continue;
    Extent ext;
    // Rounds up to whole blocks: 5000 bytes take two of 4096, and an empty file takes none. Each
    // file gets a single run.
    if (!cursor.take((e.item.size + B - 1) / B, ext)) {
      error = no_room + "the source tree (at " + e.item.path + ")";
      return false;
    }
    e.data = contiguous_fork(ext, e.item.size, 0);
  }
  // Made again now that the forks are known. Fork data fills fixed places in the records, so no
  // size changes and the catalog size worked out above still holds.
  if (!catalog_records(entries, o.case_sensitive, records, error)) return false;

  // The trees.
  BuiltTree catalog_tree, extents_tree, attributes_tree;
  catalog_shape.clump_size = static_cast<uint32_t>(std::min<uint64_t>(catalog_bytes, 0xFFFFFFFFu));
  if (!build_btree(catalog_shape, records, static_cast<uint32_t>(catalog_bytes / catalog_node), catalog_tree, error))
    return false;
  BTreeShape extents_shape{kSmallTreeNodeSize, kExtentsMaxKeyLength, kBTBigKeys, 0,
                           static_cast<uint32_t>(small_tree_bytes)};
  // There is nothing to record here: files have one extent each, and the allocation file's
  // extents, at most 8, fit in the volume header.
  if (!build_btree(extents_shape, {}, static_cast<uint32_t>(small_tree_bytes / kSmallTreeNodeSize), extents_tree, error))
    return false;
  BTreeShape attributes_shape{kSmallTreeNodeSize, kAttributesMaxKeyLength, kBTBigKeys | kBTVariableIndexKeys, 0,
                              static_cast<uint32_t>(small_tree_bytes)};
  if (o.attributes_file &&
      !build_btree(attributes_shape, {}, static_cast<uint32_t>(small_tree_bytes / kSmallTreeNodeSize),
                   attributes_tree, error))
    return false;

  const Fork extents_fork = contiguous_fork(extents_ext, small_tree_bytes, static_cast<uint32_t>(small_tree_bytes));
  const Fork attributes_fork = o.attributes_file
      ? contiguous_fork(attributes_ext, small_tree_bytes, static_cast<uint32_t>(small_tree_bytes)) : Fork{};
  const Fork catalog_fork = contiguous_fork(catalog_ext, catalog_bytes, catalog_shape.clump_size);

  // The allocation bitmap.
  std::vector<uint8_t> bitmap(allocation.logical_size, 0);
  set_bits(bitmap.data(), 0, head_blocks);
  for (const auto& e : allocation.extents) set_bits(bitmap.data(), e.start, e.count);
  for (const Extent* e : {&jib, &journal, &extents_ext, &attributes_ext, &catalog_ext}) set_bits(bitmap.data(), e->start, e->count);
  for (const auto& e : entries) set_bits(bitmap.data(), e.data.extents[0].start, e.data.extents[0].count);
  set_bits(bitmap.data(), total - tail_blocks, tail_blocks);
  // Counting set bits instead of adding up lengths keeps the journal's blocks from counting twice,
  // as they are marked both as metadata and as catalog entries.
  const uint32_t free_blocks = total - static_cast<uint32_t>(count_bits(bitmap, total));

  uint32_t files = 0, folders = 0;
  for (const auto& e : entries) {
    if (e.item.kind == ItemKind::Folder) ++folders;
    else ++files;
  }
  --folders;  // the root is not counted
  const uint64_t identifier = o.identifier ? *o.identifier : random_identifier();

  // The volume header.
  uint8_t header[kHeaderSize] = {};
  put16(header + 0, o.case_sensitive ? kSignatureX : kSignaturePlus);
  put16(header + 2, o.case_sensitive ? kVersionX : kVersionPlus);
  put32(header + 4, kVolumeUnmounted | (o.journaled ? kVolumeJournaled : 0));
  put_fourcc(header + 8, o.journaled ? "HFSJ" : "QMfm");  // a journaled volume must say "HFSJ"
  // Readers find the journal through this block number, which leads to the info block and from
  // there to the journal itself.
  put32(header + 12, o.journaled ? jib.start : 0);
  struct tm local;
  time_t now_t = static_cast<time_t>(now);
  localtime_r(&now_t, &local);
  put32(header + 16, hfs_time(now + local.tm_gmtoff));  // the creation date is kept in local time
  put32(header + 20, hfs_time(now));
  put32(header + 28, hfs_time(now));
  put32(header + 32, files);
  put32(header + 36, folders);
  put32(header + 40, B);
  put32(header + 44, total);
  put32(header + 48, free_blocks);
  // Where the search for free space should begin: after the last file, or after the metadata if
  // the files reach the limit.
  put32(header + 52, cursor.next() < total - tail_blocks ? cursor.next() : metadata_end);
  put32(header + 56, 65536);
  put32(header + 60, 65536);
  put32(header + 64, next_id);
  put32(header + 68, 1);
  put64(header + 72, 1);  // text encodings used: the default one
  // The Finder words start at byte 80. The blessed folder goes into words 0 and 5, the folder to
  // open into word 2 and the identifier into words 6 and 7; a folder ID of 0 means none.
  put32(header + 80, blessed_folder);
  put32(header + 88, open_folder);
  put32(header + 100, blessed_folder);
  put64(header + 104, identifier);
  put_fork(header + 112, allocation);
  put_fork(header + 192, extents_fork);
  put_fork(header + 272, catalog_fork);
  put_fork(header + 352, attributes_fork);

  // Writes: wipe old signatures, lay down the metadata, copy the files, then the two headers.
  const uint64_t wipe = std::min(kWipeBytes, volume_bytes);
  // This has to come before the other writes, because the wiped ends overlap the metadata. The
  // ends must be cleared for certain. The metadata range may keep old bytes where zeroing is not
  // cheap, since free tree nodes are marked free in their maps and the journal header declares the
  // journal empty.
  if (!target.zero(0, wipe, true, error) || !target.zero(volume_bytes - wipe, wipe, true, error) ||
      !target.zero(static_cast<uint64_t>(head_blocks) * B, static_cast<uint64_t>(metadata_end - head_blocks) * B,
                   false, error))
    return false;
  uint64_t bitmap_done = 0;
  for (const auto& e : allocation.extents) {
    if (!e.count) continue;
    const uint64_t bytes = static_cast<uint64_t>(e.count) * B;
    // The bitmap is continuous in memory but split on disk, so bitmap_done carries the position
    // from one extent to the next.
    if (!target.write(static_cast<uint64_t>(e.start) * B, bitmap.data() + bitmap_done, bytes, error)) return false;
    bitmap_done += bytes;
  }
  if (!write_tree(target, catalog_fork, B, catalog_tree, error) ||
      !write_tree(target, extents_fork, B, extents_tree, error) ||
      (o.attributes_file && !write_tree(target, attributes_fork, B, attributes_tree, error)))
    return false;
  if (o.journaled) {
    std::vector<uint8_t> block(B, 0);
    put32(&block[0], kJournalInFS);
    // Offset and size are in bytes from the start of the volume, not in blocks.
    put64(&block[36], static_cast<uint64_t>(journal.start) * B);
    put64(&block[44], journal_bytes);
    static_assert(kJournalInfoSize == 180);
    if (!target.write(static_cast<uint64_t>(jib.start) * B, block.data(), block.size(), error)) return false;
    // An empty journal: start and end both just past the header.
    std::fill(block.begin(), block.end(), 0);
    put_le32(&block[0], kJournalMagic);
    put_le32(&block[4], kJournalEndian);
    put_le64(&block[8], kJournalHeaderSize);
    put_le64(&block[16], kJournalHeaderSize);
    put_le64(&block[24], journal_bytes);
    put_le32(&block[32], kJournalBlockListSize);
    put_le32(&block[40], kJournalHeaderSize);
    // Computed last, after the other header fields are set and while its own field is still zero;
    // setting a field afterwards would invalidate it.
    put_le32(&block[36], journal_checksum(block.data(), kJournalChecksumBytes));
    if (!target.write(static_cast<uint64_t>(journal.start) * B, block.data(), block.size(), error)) return false;
  }
  for (const auto& e : entries) {
    // The root has no data and the journal's files are already written, so entries that are not
    // from the source are passed over.
    if (e.from_source && !write_data(target, e, B, report.warnings, error)) return false;
  }
  // Both headers go last, so an error while the files are copied leaves the wiped header area
  // empty and the target does not look like a finished volume. The alternate is an identical copy.
  if (!target.write(kHeaderOffset, header, kHeaderSize, error) ||
      !target.write(volume_bytes - kHeaderOffset, header, kHeaderSize, error) || !target.sync(error))
    return false;

  // These figures are filled in on success alone; after a failure the report holds at most
  // warnings.
  report.block_size = B;
  report.total_blocks = total;
  report.free_blocks = free_blocks;
  report.identifier = identifier;
  report.files = files;
  report.folders = folders;
  report.catalog_depth = catalog_tree.depth;
  return true;
}

}  // namespace hfsplus
