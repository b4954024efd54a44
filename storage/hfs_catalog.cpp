// The catalog walker: node reads and the depth-first walk.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>
#include <vector>

#include "storage/hfs_format.h"
#include "storage/hfs_volume.h"

using namespace hfs_format;

namespace {

constexpr size_t kNodeAreaSize = 4u << 20;
constexpr uint32_t kHeaderNodeBytes = 32768;  // what is read of the catalog's start
constexpr uint32_t kMinNodeSize = 4096;
constexpr uint32_t kMaxNodeSize = 32768;

// The area holds the start of the catalog (the header node), then room for the root node, then
// the slot; with power-of-two node and block sizes one node read covers max(nodeSize, B) bytes.
size_t header_region(const HFSCatalog* c) {
  return std::max<size_t>(kHeaderNodeBytes, c->volume->allocationBlockSize);
}
size_t node_region(const HFSCatalog* c) {
  return std::max<size_t>(c->nodeSize, c->volume->allocationBlockSize);
}

// Reads node `number` into `region`; the node's first byte, or null.
uint8_t* read_node(HFSCatalog* c, uint32_t number, uint8_t* region) {
  const uint64_t B = c->volume->allocationBlockSize;
  const uint64_t offset = uint64_t{c->nodeSize} * number;
  const uint64_t first = offset / B;
  const uint64_t within = offset % B;
  const uint64_t count = (within + c->nodeSize + B - 1) / B;
  if (first > 0xFFFFFFFFull || count * B > node_region(c)) return nullptr;
  if (hfs_forkReadBlocks(c->volume, c->catalogFork, region, static_cast<uint32_t>(first),
                         static_cast<uint32_t>(count)) != 0)
    return nullptr;
  return region + within;
}

enum class Outcome { kGoOn, kStop, kLoop };

struct Walk {
  HFSCatalog* catalog;
  const WalkCallback& callback;
  std::unordered_set<uint32_t> visited;
};

// Record offsets of a node, bounded; empty when the node's record count cannot be right.
struct RecordTable {
  std::vector<uint16_t> starts;  // per record, in record order
  std::vector<uint16_t> sorted;  // every entry of the table (with free space), ascending
  uint32_t tableStart = 0;       // first byte of the offset table
};

RecordTable record_table(const uint8_t* node, uint32_t nodeSize) {
  RecordTable t;
  const uint32_t count = get16(node + kNodeRecordCount);
  const uint64_t tableBytes = 2ull * (count + 1);  // the records' offsets and the free space's
  if (tableBytes > nodeSize - kNodeDescriptorSize) return t;
  t.tableStart = static_cast<uint32_t>(nodeSize - tableBytes);
  for (uint32_t i = 0; i <= count; ++i) {
    uint16_t offset = get16(node + nodeSize - 2 * (i + 1));
    if (i < count) t.starts.push_back(offset);
    t.sorted.push_back(offset);
  }
  std::sort(t.sorted.begin(), t.sorted.end());
  return t;
}

// Bytes of the record at `start`: up to the next larger table entry or the table itself.
size_t record_size(const RecordTable& t, uint32_t start) {
  auto next = std::upper_bound(t.sorted.begin(), t.sorted.end(), start);
  uint32_t end = next == t.sorted.end() ? t.tableStart : std::min<uint32_t>(*next, t.tableStart);
  return end - start;
}

Outcome walk_node(Walk& w, WalkNode node, int depth) {
  HFSCatalog* c = w.catalog;
  const int8_t kind = static_cast<int8_t>(node.bytes[kNodeKind]);
  if (kind != kIndexNode && kind != kLeafNode) return Outcome::kGoOn;
  const RecordTable table = record_table(node.bytes, c->nodeSize);
  if (table.tableStart == 0) {
    hfs_log("HFS catalog corruption: invalid record count %u in node %u",
            get16(node.bytes + kNodeRecordCount), node.number);
    return Outcome::kGoOn;
  }

  std::vector<uint32_t> children;
  for (uint32_t i = 0; i < table.starts.size(); ++i) {
    const uint32_t start = table.starts[i];
    if (start < kNodeDescriptorSize || start >= table.tableStart) {
      hfs_log("HFS catalog corruption: invalid key offset %u for record %u", start, i);
      continue;
    }
    uint8_t* record = node.bytes + start;
    const WalkKey key{record, record, i == 0, record_size(table, start)};
    if (w.callback(node, key)) return Outcome::kStop;
    if (kind != kIndexNode) continue;
    // The child's node number follows the key (padded to an even length).
    const size_t keyLength = key.size >= 2 ? get16(record) : 0;
    const size_t dataAt = 2 + keyLength + (keyLength & 1);
    if (key.size < 2 || dataAt + 4 > key.size) {
      hfs_log("HFS catalog corruption: invalid key length %zu for record %u", keyLength, i);
      continue;
    }
    children.push_back(get32(record + dataAt));
  }

  // Each child overwrites the slot that held this node; only the numbers are kept.
  for (uint32_t child : children) {
    if (depth >= hfs_maxCatalogDepth) {
      hfs_log("HFS catalog corruption: deeper than %d levels below node %u", hfs_maxCatalogDepth,
              node.number);
      return Outcome::kLoop;
    }
    if (!w.visited.insert(child).second) {
      hfs_log("HFS catalog corruption: node %u reached twice", child);
      return Outcome::kLoop;
    }
    uint8_t* bytes = hfs_catalogReadNode(c, child);
    if (!bytes) continue;
    Outcome o = walk_node(w, WalkNode{bytes, child}, depth + 1);
    if (o != Outcome::kGoOn) return o;
  }
  return Outcome::kGoOn;
}

}  // namespace

int hfs_catalogOpen(HFSVolume* volume, HFSCatalog** out) {
  *out = nullptr;
  auto* c = new (std::nothrow) HFSCatalog{};
  if (!c) return ENOMEM;
  c->nodeArea = static_cast<uint8_t*>(std::calloc(kNodeAreaSize, 1));
  if (!c->nodeArea) {
    delete c;
    return ENOMEM;
  }
  c->volume = volume;
  c->catalogFork = volume->header + kCatalogFork;

  const uint32_t B = volume->allocationBlockSize;
  const uint32_t catalogBlocks = get32(c->catalogFork + kForkTotalBlocks);
  uint32_t blocks = std::min(catalogBlocks, kHeaderNodeBytes / B);
  if (blocks == 0) blocks = 1;
  if (int r = hfs_forkReadBlocks(volume, c->catalogFork, c->nodeArea, 0, blocks)) {
    hfs_catalogClose(c);
    return r;
  }
  c->nodeSize = get16(c->nodeArea + kHeaderNodeSize);
  if (!std::has_single_bit(c->nodeSize) || c->nodeSize < kMinNodeSize || c->nodeSize > kMaxNodeSize ||
      header_region(c) + 2 * node_region(c) > kNodeAreaSize) {
    hfs_catalogClose(c);
    return EINVAL;
  }
  c->rootNode = get32(c->nodeArea + kHeaderRootNode);
  *out = c;
  return 0;
}

void hfs_catalogClose(HFSCatalog* catalog) {
  if (!catalog) return;
  std::free(catalog->nodeArea);
  delete catalog;
}

uint8_t* hfs_catalogReadNode(HFSCatalog* catalog, uint32_t number) {
  uint8_t* region = catalog->nodeArea + header_region(catalog) + node_region(catalog);
  return read_node(catalog, number, region);
}

uint8_t* hfs_catalogRoot(HFSCatalog* catalog) {
  if (!catalog->rootBytes)
    catalog->rootBytes = read_node(catalog, catalog->rootNode, catalog->nodeArea + header_region(catalog));
  return catalog->rootBytes;
}

int hfs_walkCatalog(HFSCatalog* catalog, WalkNode node, const WalkCallback& callback) {
  Walk w{catalog, callback, {node.number}};
  return walk_node(w, node, 1) == Outcome::kLoop ? ELOOP : 0;
}
