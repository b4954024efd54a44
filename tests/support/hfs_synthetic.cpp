/*
 * Builds an HFS+ volume in memory as a list of byte regions, which can then be turned into one
 * string or a sparse file. make_synthetic_hfs hands out blocks from a running counter: reserved
 * blocks first, then the allocation file's extents, then the catalog. Each step marks its blocks
 * in one bitmap, so the bitmap can be written and its used blocks counted only after the last
 * step, and the volume header comes at the end because it records those results. The small
 * builders make keys, records and nodes, while the readers at the top find names in a finished
 * image by the same offsets. Numbers are stored big-endian.
 */
#include "tests/support/hfs_synthetic.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace qmtest {

// The offset table grows backwards from the end of the node, two bytes a record: in a 4096-byte
// node record 0 has its entry at byte 4094 and record 1 at 4092.
uint16_t record_offset(const std::string& image, uint64_t node, uint32_t nodeSize, int record) {
  return be16(image, node + nodeSize - 2 * (record + 1));
}

// The name (length, then UTF-16 units) stored at `offset`.
static std::u16string stored_name(const std::string& image, uint64_t offset) {
  std::u16string name;
  uint16_t length = be16(image, offset);
  for (uint16_t i = 0; i < length; ++i) name += static_cast<char16_t>(be16(image, offset + 2 + 2 * i));
  return name;
}

// The name follows the key's 2-byte length and 4-byte parent ID, hence 6.
std::u16string key_name(const std::string& image, uint64_t record) { return stored_name(image, record + 6); }

std::u16string thread_name(const std::string& image, uint64_t record) {
  uint16_t keyLength = be16(image, record);
  // The data starts after the key, padded to an even offset, and its name lies 8 bytes in, past
  // the type, a reserved field and the parent ID. For the root's thread the key length is 6, so
  // the data is at 8 and the name at 16.
  return stored_name(image, record + 2 + keyLength + (keyLength & 1) + 8);
}

namespace {

// The ID that HFS+ reserves for the root folder, whose parent is ID 1.
constexpr uint32_t kFolderId = 2;

// A name as stored (length, then UTF-16 units) at `offset` of `bytes`.
void put_name(std::string& bytes, uint64_t offset, const std::u16string& name) {
  put_be16(bytes, offset, static_cast<uint16_t>(name.size()));
  for (size_t i = 0; i < name.size(); ++i) put_be16(bytes, offset + 2 + 2 * i, name[i]);
}

// A catalog key: length, parent ID, name.
std::string catalog_key(uint32_t parent, const std::u16string& name) {
  std::string k(2 + 6 + 2 * name.size(), '\0');
  // The stored length leaves out its own two bytes: a name of 9 units gives 6 + 18 = 24 in a key
  // of 26 bytes.
  put_be16(k, 0, static_cast<uint16_t>(6 + 2 * name.size()));
  put_be32(k, 2, parent);
  put_name(k, 6, name);
  return k;
}

std::string folder_record(uint32_t id) {
  std::string r(88, '\0');
  put_be16(r, 0, 1);  // folder record
  put_be32(r, 8, id);
  return r;
}

std::string thread_record(uint32_t parent, const std::u16string& name) {
  // Ten bytes come before the name's units: type, reserved field, parent ID and the name's length.
  // thread_name relies on the name starting at byte 8.
  std::string r(10 + 2 * name.size(), '\0');
  put_be16(r, 0, 3);  // folder thread
  put_be32(r, 4, parent);
  put_name(r, 8, name);
  return r;
}

// The data of an index record: the number of the child node that its key leads to.
std::string pointer_record(uint32_t node) {
  std::string r(4, '\0');
  put_be32(r, 0, node);
  return r;
}

// A B-tree node of `kind` holding `records` (each a key followed by its data).
std::string make_node(uint32_t nodeSize, int8_t kind, uint8_t height,
                      const std::vector<std::string>& records) {
  // The node descriptor takes the first 14 bytes. Its forward and backward links, at 0 and 4, stay
  // zero here; the caller fills them in for leaves.
  std::string node(nodeSize, '\0');
  node[8] = static_cast<char>(kind);
  node[9] = static_cast<char>(height);
  put_be16(node, 10, static_cast<uint16_t>(records.size()));
  uint32_t at = 14;
  for (size_t i = 0; i < records.size(); ++i) {
    // Room is needed for the records and for one offset more than there are records. With two
    // records in a 512-byte node the offsets take 6 bytes, so the records must end by byte 506.
    // Without the check, replace() could make the string longer than a node.
    if (at + records[i].size() + 2 * (records.size() + 1) > nodeSize)
      throw std::runtime_error("synthetic catalog node overflows");
    node.replace(at, records[i].size(), records[i]);
    put_be16(node, nodeSize - 2 * (i + 1), static_cast<uint16_t>(at));
    at += static_cast<uint32_t>(records[i].size());
  }
  // The extra offset says where free space begins, which is also where the last record ends.
  put_be16(node, nodeSize - 2 * (records.size() + 1), static_cast<uint16_t>(at));
  return node;
}

// Block 0 is the highest bit of byte 0. Block 10 is in byte 1 under the mask 0x20.
void set_bits(std::string& bitmap, uint64_t first, uint64_t count) {
  for (uint64_t k = first; k < first + count; ++k)
    bitmap[k / 8] = static_cast<char>(static_cast<uint8_t>(bitmap[k / 8]) | (0x80u >> (k % 8)));
}

}  // namespace

SyntheticHfs make_synthetic_hfs(const SyntheticHfsOptions& o) {
  SyntheticHfs v;
  const uint32_t B = v.blockSize = o.blockSize;
  v.nodeSize = o.nodeSize;
  const uint64_t T = o.totalBlocks;
  v.size = T * B;

  // Rounded up to whole blocks: 1536 bytes take three blocks of 512 but one of 4096.
  const uint32_t reserved = (1536 + B - 1) / B;  // boot blocks and the header
  // The header's copy starts 1024 bytes before the end, so with 512-byte blocks the last two must
  // be reserved.
  const uint32_t altBlocks = B <= 512 ? 2 : 1;
  // By default one bit a block, rounded up to bytes and then to blocks: 2048 blocks need 256
  // bytes, so one block of 4096. A count from the options is used as it is, so it has to hold T
  // bits and be no smaller than the number of pieces.
  const uint32_t K = o.allocationFileBlocks ? o.allocationFileBlocks
                                            : static_cast<uint32_t>(((T + 7) / 8 + B - 1) / B);
  const int pieces = std::clamp(o.allocationExtents, 1, 8);

  std::string bitmap(uint64_t{K} * B, '\0');
  set_bits(bitmap, 0, reserved);
  set_bits(bitmap, T - altBlocks, altBlocks);

  // Allocation file: `pieces` extents, a free block between each two.
  std::vector<std::pair<uint32_t, uint32_t>> allocExtents;
  uint32_t next = reserved;
  uint32_t left = K;
  for (int i = 0; i < pieces; ++i) {
    // The last piece takes what the division leaves: 10 blocks in 3 pieces become 3, 3 and 4.
    uint32_t count = i == pieces - 1 ? left : std::max<uint32_t>(1, K / pieces);
    allocExtents.push_back({next, count});
    set_bits(bitmap, next, count);
    // The skipped block stays free in the bitmap, which keeps neighbouring extents from being one
    // run. It also leaves a gap before the catalog.
    next += count + 1;
    left -= count;
  }

  // Catalog: header node, leaves, and an index root when there are several leaves.
  const int leaves = std::max(1, o.leafCount);
  // With three leaves there are five nodes: the header is node 0, the leaves are 1 to 3 and the
  // index root is 4.
  const uint32_t nodes = 1 + leaves + (leaves > 1 ? 1 : 0);
  const uint32_t catalogBlocks = static_cast<uint32_t>((uint64_t{nodes} * o.nodeSize + B - 1) / B);
  const uint32_t catalogStart = next;
  set_bits(bitmap, catalogStart, catalogBlocks);
  next += catalogBlocks;
  if (next >= T - altBlocks) throw std::runtime_error("synthetic volume too small");
  v.catalogOffset = uint64_t{catalogStart} * B;

  std::vector<std::vector<std::string>> leafRecords(leaves);
  std::vector<std::string> firstKeys(leaves);
  // Catalog keys sort by parent ID, then by name. The folder record under parent 1 therefore
  // precedes the thread under parent 2, whose empty name in turn sorts before the entries of the
  // later leaves.
  leafRecords[0].push_back(catalog_key(1, o.volumeName) + folder_record(kFolderId));
  leafRecords[0].push_back(catalog_key(kFolderId, u"") + thread_record(1, o.volumeName));
  firstKeys[0] = catalog_key(1, o.volumeName);
  for (int l = 1; l < leaves; ++l) {
    for (int r = 0; r < 3; ++r) {
      std::u16string name = u"entry";
      // Leaf 1 gets entryBa, entryBb and entryBc with IDs 110 to 112, leaf 2 entryCa and so on, so
      // keys rise within a leaf and from one leaf to the next.
      name += static_cast<char16_t>(u'A' + l);
      name += static_cast<char16_t>(u'a' + r);
      std::string key = catalog_key(kFolderId, name);
      if (r == 0) firstKeys[l] = key;
      leafRecords[l].push_back(key + folder_record(100 + l * 10 + r));
    }
  }
  for (int l = 0; l < leaves; ++l) {
    uint32_t number = 1 + l;
    v.leafNodes.push_back(number);
    std::string node = make_node(o.nodeSize, -1, 1, leafRecords[l]);
    // Zero can mean "no neighbour" because node 0 is the header node.
    put_be32(node, 0, l + 1 < leaves ? number + 1 : 0);  // forward link
    put_be32(node, 4, l > 0 ? number - 1 : 0);           // backward link
    v.put(v.node_offset(number), node);
  }
  v.folderLeaf = 1;
  v.rootNode = 1;
  if (leaves > 1) {
    v.rootNode = nodes - 1;
    std::vector<std::string> index;
    // Each index record pairs a leaf's first key with its node number. There is a single index
    // level, so a leaf count too large for one root node makes make_node throw.
    for (int l = 0; l < leaves; ++l) index.push_back(firstKeys[l] + pointer_record(1 + l));
    v.put(v.node_offset(v.rootNode), make_node(o.nodeSize, 0, 2, index));
  }

  // Header node: header record, user data record, map record.
  std::string headerRecord(106, '\0');
  put_be16(headerRecord, 0, leaves > 1 ? 2 : 1);    // tree depth
  put_be32(headerRecord, 2, v.rootNode);
  put_be32(headerRecord, 6, 2 + 3 * (leaves - 1));  // leaf records
  put_be32(headerRecord, 10, 1);                    // first leaf
  put_be32(headerRecord, 14, leaves);               // last leaf
  put_be16(headerRecord, 18, static_cast<uint16_t>(o.nodeSize));
  // A name of 255 units at most: 6 + 2 * 255.
  put_be16(headerRecord, 20, 516);                  // max key length
  put_be32(headerRecord, 22, nodes);                // total nodes
  put_be32(headerRecord, 26, 0);                    // free nodes
  put_be32(headerRecord, 32, B);                    // clump size
  headerRecord[36] = 0;                             // B-tree type
  headerRecord[37] = static_cast<char>(0xCF);       // case-insensitive compare
  put_be32(headerRecord, 38, 6);                    // big keys, variable index keys
  // The map fills the rest of the node exactly: what is left after the descriptor, the two records
  // before it and four 2-byte offsets. In a 4096-byte node that is 3840 bytes.
  std::string map(o.nodeSize - 14 - 106 - 128 - 8, '\0');
  for (uint32_t n = 0; n < nodes; ++n) map[n / 8] = static_cast<char>(static_cast<uint8_t>(map[n / 8]) | (0x80u >> (n % 8)));
  v.put(v.node_offset(0), make_node(o.nodeSize, 1, 0, {headerRecord, std::string(128, '\0'), map}));

  // Write the bitmap through its extents.
  uint64_t at = 0;
  for (auto [start, count] : allocExtents) {
    // `at` counts through the bitmap as a file and `start` places the piece in the volume, so the
    // pieces join up without the gaps between them.
    v.put(uint64_t{start} * B, bitmap.substr(at, uint64_t{count} * B));
    at += uint64_t{count} * B;
  }
  uint64_t used = 0;
  // Stops at T, because the allocation file may hold more bits than the volume has blocks.
  for (uint64_t k = 0; k < T; ++k) used += (static_cast<uint8_t>(bitmap[k / 8]) >> (7 - k % 8)) & 1;

  // Volume header, and its copy 1024 bytes before the end.
  std::string h(512, '\0');
  put_be16(h, 0, 0x482B);
  put_be16(h, 2, 4);
  put_be32(h, 4, (o.journaled ? 0x2000u : 0) | 0x100u);  // journaled, unmounted cleanly
  h.replace(8, 4, "10.0");
  put_be32(h, 32, 1);                 // file count
  put_be32(h, 36, 0);                 // folder count
  put_be32(h, 40, B);
  put_be32(h, 44, static_cast<uint32_t>(T));
  put_be32(h, 48, static_cast<uint32_t>(T - used));
  put_be32(h, 52, next);              // next allocation
  put_be32(h, 64, 16);                // next catalog ID
  put_be32(h, 68, 1);                 // write count
  put_be32(h, 88, kFolderId);         // folder opened at mount
  put_be32(h, 104, 0x01234567);       // volume identifier
  put_be32(h, 108, 0x89ABCDEF);
  put_be64(h, 112, uint64_t{K} * B);
  put_be32(h, 124, K);
  // The fork data has room for eight extents of 8 bytes each, from byte 128 to 191, which is why
  // `pieces` is limited to 8.
  for (size_t i = 0; i < allocExtents.size(); ++i) {
    put_be32(h, 128 + 8 * i, allocExtents[i].first);
    put_be32(h, 132 + 8 * i, allocExtents[i].second);
  }
  put_be64(h, 272, uint64_t{catalogBlocks} * B);
  put_be32(h, 280, B);
  put_be32(h, 284, catalogBlocks);
  put_be32(h, 288, catalogStart);
  put_be32(h, 292, catalogBlocks);
  v.put(1024, h);
  v.put(T * B - 1024, h);
  return v;
}

std::string SyntheticHfs::image() const {
  std::string bytes(size, '\0');
  for (const auto& [offset, data] : regions) bytes.replace(offset, data.size(), data);
  return bytes;
}

void SyntheticHfs::write(const std::string& path, uint64_t fileSize) const {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  // Growing the file this way leaves holes that read as zeros, so just the regions have to be
  // written. A failed write skips the remaining ones, but the descriptor is still closed before
  // the throw.
  bool ok = ftruncate(fd, static_cast<off_t>(std::max(fileSize, size))) == 0;
  for (const auto& [offset, data] : regions)
    ok = ok && pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)) ==
                   static_cast<ssize_t>(data.size());
  close(fd);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

}  // namespace qmtest
