// The catalog B-tree of an open HFS+ volume: a depth-first walk over its nodes and the volume
// rename, which rewrites the root folder's name in place in its folder record, its thread
// record and every index key naming it, without changing any record's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace korvane {
class u8string;
}

struct HFSVolume;

// The catalog walker.
struct HFSCatalog {
  HFSVolume* volume;
  uint8_t* catalogFork;  // the catalog file's fork data inside the volume header (big-endian)
  uint32_t nodeSize;
  uint32_t rootNode;
  uint8_t* nodeArea;     // header node, then the root node once read, then one reusable slot
  uint8_t* rootBytes;    // the root node inside the area, null until read
};

// A node handed to the walk callback: its bytes (nodeSize of them) and its number.
struct WalkNode {
  uint8_t* bytes;
  uint32_t number;
};

// A record handed to the walk callback. Its key starts at `record`; `size` bytes from there
// belong to the record (up to the next record or the offset table).
struct WalkKey {
  uint8_t* record;
  uint8_t* key;
  bool first;   // the node's first record
  size_t size;
};

// Answers true to end the walk.
using WalkCallback = std::function<bool(const WalkNode&, const WalkKey&)>;

// The deepest catalog the walk follows; no valid catalog comes near it.
inline constexpr int hfs_maxCatalogDepth = 16;

// Opens the catalog of `volume`, which must stay open while the walker lives. 0 with a new
// walker in *catalog, or an errno value with null: ENOMEM, EINVAL (a node size that is not a
// power of two from 4096 to 32768), EFBIG or a read error.
int hfs_catalogOpen(HFSVolume* volume, HFSCatalog** catalog);
// Frees the walker (null allowed).
void hfs_catalogClose(HFSCatalog* catalog);

// Reads node `number` into the slot; null when it cannot be read.
uint8_t* hfs_catalogReadNode(HFSCatalog* catalog, uint32_t number);
// Reads the root node into its place the first time; null when it cannot be read.
uint8_t* hfs_catalogRoot(HFSCatalog* catalog);

// Walks the tree below `node` depth first, calling `callback` for every record of every index
// and leaf node with a valid offset. Records with bad offsets are logged and skipped, nodes that
// cannot be read are skipped. 0 when the walk ran to its end or the callback ended it; ELOOP
// when a node is reached twice or the tree is deeper than hfs_maxCatalogDepth (the walk stops).
int hfs_walkCatalog(HFSCatalog* catalog, WalkNode node, const WalkCallback& callback);

// Renames the volume: the root folder's record, its thread record and the index keys naming
// it get `name`, cut or padded with spaces to their present length, and each changed node is
// written back. True when at least one record was rewritten and nothing failed.
bool hfs_volumeNameOverwrite(HFSCatalog* catalog, const korvane::u8string& name);

// Whether every record that hfs_volumeNameOverwrite would rewrite has room for all of `name`,
// so that none is cut (a shorter name is padded with spaces). False also when the catalog cannot
// be walked or names no root folder.
bool hfs_volumeNameFits(HFSCatalog* catalog, const korvane::u8string& name);

// A name as stored in a catalog key or thread record: length in UTF-16 units, then the units,
// all big-endian.
struct HFSUniStr255 {
  uint8_t length[2];
  uint8_t unicode[255][2];
};

// Overwrites the units of `stored` with `name` in decomposed form (NFD) as UTF-16, cut at a
// whole character to the stored length, the rest filled with spaces; the length stays. `room`
// is the number of bytes from `stored` to the end of its record. False, leaving the name as it
// was, when the stored name does not fit its room or the name cannot be converted.
bool hfs_overwriteName(HFSUniStr255* stored, size_t room, const korvane::u8string& name);
