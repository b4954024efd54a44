// Bulk-builds an HFS+ B-tree (catalog, extents overflow or attributes file) from records that
// are already in key order: node 0 the header node, then map nodes when the header's map is too
// small, then the leaves and the index levels, each level a doubly linked list. Index records
// carry their child's first key at full length (variable-length index keys).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hfsplus {

struct BTreeShape {
  uint32_t node_size = 4096;
  uint16_t max_key_length = 0;
  uint32_t attributes = 0;        // kBTBigKeys, kBTVariableIndexKeys
  uint8_t key_compare_type = 0;
  uint32_t clump_size = 0;
};

// One leaf record: its key (starting with the 2-byte key length) followed by its data.
struct BTreeRecord {
  std::vector<uint8_t> bytes;
  size_t key_size = 0;  // 2 + key length
};

struct BuiltTree {
  std::vector<std::vector<uint8_t>> nodes;  // nodes 0 .. used - 1, node_size bytes each
  uint32_t depth = 0;
  uint32_t root = 0;
};

// Nodes the tree occupies besides its header and map nodes.
uint32_t btree_content_nodes(const BTreeShape& shape, const std::vector<BTreeRecord>& records);
// Map nodes a tree of `total_nodes` nodes needs beyond the header node's own map.
uint32_t btree_map_nodes(uint32_t node_size, uint32_t total_nodes);

// Builds the used nodes of a tree of `total_nodes` nodes; false (with `error`) when they do not
// fit or a record does not fit in a node.
bool build_btree(const BTreeShape& shape, const std::vector<BTreeRecord>& records,
                 uint32_t total_nodes, BuiltTree& tree, std::string& error);

}  // namespace hfsplus
