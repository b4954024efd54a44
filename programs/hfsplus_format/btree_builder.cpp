/*
 * Works out how many nodes each level of a B-tree takes, then fills those nodes in memory. The
 * same planning serves both the size estimate and the build, so the two agree on the number of
 * content nodes. Nodes are numbered without gaps: header, map nodes, leaves, then each index level
 * up to the root. That is why the map of used nodes is one run of set bits from node 0. The caller
 * writes the nodes out and must supply the records sorted, since no order is checked here.
 */
#include "programs/hfsplus_format/btree_builder.h"

#include <algorithm>

#include "programs/hfsplus_format/hfsplus_structures.h"

namespace hfsplus {
namespace {

constexpr size_t kHeaderMapOffset = kNodeDescriptorSize + kHeaderRecordSize + kUserDataRecordSize;

// The 8 bytes are four 2-byte offsets: three records and the start of free space. With 4096-byte
// nodes the map begins at 14 + 106 + 128 = 248 and has 3840 bytes, enough for 30720 nodes.
size_t header_map_bytes(uint32_t node_size) { return node_size - kHeaderMapOffset - 8; }
// Two offsets take 4 of the 6 bytes. With 4096-byte nodes this leaves 4076 bytes, or 32608 bits, a
// multiple of four bytes.
size_t map_node_bytes(uint32_t node_size) { return node_size - kNodeDescriptorSize - 6; }

// Groups record sizes into nodes greedily: each record takes its bytes plus a 2-byte offset.
std::vector<size_t> pack(const std::vector<size_t>& sizes, uint32_t node_size, bool& fits) {
  std::vector<size_t> counts;
  // The 2 bytes held back are the offset of the free space. A 4096-byte node has room for 4080, so
  // records of 2000 bytes, costing 2002 each, go two to a node: a third would bring the sum to
  // 6006.
  const size_t room = node_size - kNodeDescriptorSize - 2;
  size_t used = room + 1;  // forces a first node
  fits = true;
  for (size_t s : sizes) {
    // An oversized record still gets a node, so the counts stay complete while `fits` tells the
    // caller to reject them.
    if (s + 2 > room) fits = false;
    if (used + s + 2 > room) {
      counts.push_back(0);
      used = 0;
    }
    used += s + 2;
    ++counts.back();
  }
  return counts;
}

struct Level {
  std::vector<size_t> counts;  // records per node
};

// The levels of the tree from the leaves up, with the first-record index of each node.
std::vector<Level> plan(const std::vector<BTreeRecord>& records, uint32_t node_size, bool& fits) {
  std::vector<Level> levels;
  fits = true;
  // No records means no levels, which gives an empty tree of depth 0 with root 0.
  if (records.empty()) return levels;
  std::vector<size_t> sizes;
  std::vector<size_t> first_keys;  // key size of each entry at the current level
  for (const auto& r : records) {
    sizes.push_back(r.bytes.size());
    first_keys.push_back(r.key_size);
  }
  for (;;) {
    bool ok = true;
    Level level{pack(sizes, node_size, ok)};
    fits = fits && ok;
    levels.push_back(level);
    // A level of one node is the root, so nothing needs to point to it.
    if (level.counts.size() <= 1) break;
    std::vector<size_t> next_sizes, next_keys;
    size_t i = 0;
    for (size_t c : level.counts) {
      // An index record is the child's first key followed by its 4-byte node number.
      next_sizes.push_back(first_keys[i] + 4);
      next_keys.push_back(first_keys[i]);
      i += c;
    }
    sizes = std::move(next_sizes);
    first_keys = std::move(next_keys);
  }
  return levels;
}

void write_descriptor(uint8_t* node, uint32_t flink, uint32_t blink, int8_t kind, uint8_t height,
                      uint16_t records) {
  put32(node, flink);
  put32(node + 4, blink);
  node[8] = static_cast<uint8_t>(kind);
  node[9] = height;
  put16(node + 10, records);
  put16(node + 12, 0);
}

// Lays records into a node one after another, with the offset table at the node's end.
void fill_node(std::vector<uint8_t>& node, const std::vector<const std::vector<uint8_t>*>& recs) {
  const size_t n = node.size();
  size_t off = kNodeDescriptorSize;
  for (size_t i = 0; i < recs.size(); ++i) {
    // Offsets run backwards from the end of the node: record 0 in the last two bytes, record 1
    // before it. The records grow towards them, and pack has kept enough room that they do not
    // meet.
    put16(&node[n - 2 * (i + 1)], static_cast<uint16_t>(off));
    std::copy(recs[i]->begin(), recs[i]->end(), node.begin() + static_cast<long>(off));
    off += recs[i]->size();
  }
  // One more offset than there are records marks where free space begins.
  put16(&node[n - 2 * (recs.size() + 1)], static_cast<uint16_t>(off));
}

}  // namespace

uint32_t btree_content_nodes(const BTreeShape& shape, const std::vector<BTreeRecord>& records) {
  // The result of `fits` is dropped here; build_btree plans again and reports a record that is too
  // large.
  bool fits = true;
  uint32_t n = 0;
  for (const auto& level : plan(records, shape.node_size, fits))
    n += static_cast<uint32_t>(level.counts.size());
  return n;
}

uint32_t btree_map_nodes(uint32_t node_size, uint32_t total_nodes) {
  const uint64_t header_bits = header_map_bytes(node_size) * 8;
  if (total_nodes <= header_bits) return 0;
  const uint64_t per_node = map_node_bytes(node_size) * 8;
  // Rounds up. With 4096-byte nodes a tree of 40000 nodes has 40000 - 30720 = 9280 bits left over,
  // which takes one map node.
  return static_cast<uint32_t>((total_nodes - header_bits + per_node - 1) / per_node);
}

bool build_btree(const BTreeShape& shape, const std::vector<BTreeRecord>& records,
                 uint32_t total_nodes, BuiltTree& tree, std::string& error) {
  const uint32_t ns = shape.node_size;
  bool fits = true;
  std::vector<Level> levels = plan(records, ns, fits);
  if (!fits) {
    error = "a B-tree record does not fit in a node";
    return false;
  }
  const uint32_t map_nodes = btree_map_nodes(ns, total_nodes);
  uint32_t used = 1 + map_nodes;
  for (const auto& l : levels) used += static_cast<uint32_t>(l.counts.size());
  if (used > total_nodes) {
    error = "B-tree needs " + std::to_string(used) + " nodes, has " + std::to_string(total_nodes);
    return false;
  }
  // Zero filling matters: the gaps in nodes and the clear bits of the maps are not written later.
  tree.nodes.assign(used, std::vector<uint8_t>(ns, 0));
  tree.depth = static_cast<uint32_t>(levels.size());

  // Content nodes, level by level from the leaves; `entries` are the records of the level.
  uint32_t next_node = 1 + map_nodes;
  uint32_t first_leaf = 0, last_leaf = 0;
  std::vector<std::vector<uint8_t>> index_records;
  std::vector<const std::vector<uint8_t>*> entries;
  std::vector<size_t> entry_key_sizes;
  for (const auto& r : records) {
    entries.push_back(&r.bytes);
    entry_key_sizes.push_back(r.key_size);
  }
  for (size_t lv = 0; lv < levels.size(); ++lv) {
    const auto& counts = levels[lv].counts;
    const uint32_t base = next_node;
    std::vector<std::vector<uint8_t>> parent_records;
    std::vector<size_t> parent_key_sizes;
    size_t e = 0;
    for (size_t k = 0; k < counts.size(); ++k) {
      const uint32_t number = base + static_cast<uint32_t>(k);
      auto& node = tree.nodes[number];
      // Zero ends the chain in both directions; it cannot be mistaken for a neighbour because node
      // 0 is the header.
      uint32_t flink = k + 1 < counts.size() ? number + 1 : 0;
      uint32_t blink = k > 0 ? number - 1 : 0;
      write_descriptor(node.data(), flink, blink, lv == 0 ? kLeafNode : kIndexNode,
                       static_cast<uint8_t>(lv + 1), static_cast<uint16_t>(counts[k]));
      std::vector<const std::vector<uint8_t>*> in_node(entries.begin() + static_cast<long>(e),
                                                       entries.begin() + static_cast<long>(e + counts[k]));
      fill_node(node, in_node);
      // The parent's record for this node: its first key and its number.
      std::vector<uint8_t> rec(entries[e]->begin(), entries[e]->begin() + static_cast<long>(entry_key_sizes[e]));
      rec.resize(rec.size() + 4);
      put32(&rec[rec.size() - 4], number);
      parent_records.push_back(std::move(rec));
      parent_key_sizes.push_back(entry_key_sizes[e]);
      e += counts[k];
    }
    if (lv == 0) {
      first_leaf = base;
      last_leaf = base + static_cast<uint32_t>(counts.size()) - 1;
    }
    next_node = base + static_cast<uint32_t>(counts.size());
    // Overwritten on each pass; the last level has a single node, so its base is the root.
    tree.root = base;
    // This frees the buffers that `entries` points to from the level below, so `entries` has to be
    // cleared and refilled before the next pass reads it.
    index_records = std::move(parent_records);
    entries.clear();
    for (const auto& r : index_records) entries.push_back(&r);
    entry_key_sizes = std::move(parent_key_sizes);
  }

  // Header node: header record, user data record, map record.
  auto& header = tree.nodes[0];
  write_descriptor(header.data(), map_nodes ? 1 : 0, 0, kHeaderNode, 0, 3);
  uint8_t* h = &header[kNodeDescriptorSize];
  put16(h + 0, static_cast<uint16_t>(tree.depth));
  put32(h + 2, tree.root);
  // Counts leaf records; index records are left out.
  put32(h + 6, static_cast<uint32_t>(records.size()));
  put32(h + 10, first_leaf);
  put32(h + 14, last_leaf);
  put16(h + 18, static_cast<uint16_t>(ns));
  put16(h + 20, shape.max_key_length);
  put32(h + 22, total_nodes);
  put32(h + 26, total_nodes - used);
  put32(h + 32, shape.clump_size);
  h[36] = 0;  // B-tree type: an HFS+ metadata tree
  h[37] = shape.key_compare_type;
  put32(h + 38, shape.attributes);
  put16(&header[ns - 2], kNodeDescriptorSize);
  put16(&header[ns - 4], kNodeDescriptorSize + kHeaderRecordSize);
  put16(&header[ns - 6], static_cast<uint16_t>(kHeaderMapOffset));
  put16(&header[ns - 8], static_cast<uint16_t>(kHeaderMapOffset + header_map_bytes(ns)));
  const size_t header_bits = header_map_bytes(ns) * 8;
  // The used nodes are 0 to used - 1, so one run is enough, cut off where the header's map ends.
  set_bits(&header[kHeaderMapOffset], 0, std::min<uint64_t>(used, header_bits));

  // Map nodes continue the bitmap where the header's ends.
  const size_t per_node_bits = map_node_bytes(ns) * 8;
  for (uint32_t m = 0; m < map_nodes; ++m) {
    auto& node = tree.nodes[1 + m];
    // Map node m is node 1 + m, so its successor is 2 + m. The chain starts at the header's
    // forward link.
    write_descriptor(node.data(), m + 1 < map_nodes ? 2 + m : 0, 0, kMapNode, 0, 1);
    put16(&node[ns - 2], kNodeDescriptorSize);
    put16(&node[ns - 4], static_cast<uint16_t>(kNodeDescriptorSize + map_node_bytes(ns)));
    // The first node number this map node covers. If the used nodes end before it, the whole map
    // stays clear.
    const uint64_t first = header_bits + static_cast<uint64_t>(m) * per_node_bits;
    if (used > first)
      set_bits(&node[kNodeDescriptorSize], 0, std::min<uint64_t>(used - first, per_node_bits));
  }
  return true;
}

}  // namespace hfsplus
