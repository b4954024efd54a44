// Checks an HFS+ volume for what no packaged tool checks: the allocation bitmap against the free
// count and against every fork (special files, journal, files), the primary header against the
// alternate copy 1024 bytes before the volume's end, the B-trees' node structure, key order and
// index keys, and the catalog's root folder, thread records, valences and counts. Written from
// the published volume format, independently of the code that writes volumes.
//
// Reads through bounded positional reads only; malformed input gives problems, never a crash.
// The journal's transactions are not replayed (a journal that is not empty is a problem).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qmtest {

enum class HfsProblemKind {
  Unreadable,         // the image cannot be read where a structure must be
  Header,             // volume header fields out of range
  AlternateHeader,    // alternate header missing or disagreeing with the primary
  BitmapFreeCount,    // set bits in the bitmap != total blocks - free blocks
  BitmapPastEnd,      // bits set for blocks past the last one
  ExtentOutside,      // an extent reaching past the volume's blocks
  ExtentUnallocated,  // blocks in use (fork, header, journal) not marked in the bitmap
  ExtentOverlap,      // two forks claiming the same block
  BlockLeak,          // blocks marked in the bitmap that nothing uses
  ForkSize,           // a fork's extents disagree with its block count or logical size
  BTreeHeader,        // B-tree header record out of range
  NodeDescriptor,     // node kind, height, record count or offsets wrong
  KeyOrder,           // keys not strictly increasing
  IndexKey,           // index key not equal to its child's first key
  LeafChain,          // leaf links, first/last leaf or leaf record count wrong
  NodeMap,            // node map disagrees with the nodes in use or the free node count
  CatalogRecord,      // a catalog record malformed
  RootFolder,         // root folder record missing or wrong
  RootThread,         // root thread record missing or disagreeing with the root record
  ThreadRecord,       // another item's thread record missing or disagreeing
  Counts,             // header file or folder count, or next identifier, against the catalog
  Valence,            // a folder's valence against its children
  Journal,            // journal info block or journal header wrong, or journal not empty
};

struct HfsProblem {
  HfsProblemKind kind;
  // Where it is, in words that tell it from every other problem of its kind and that an edit
  // leaving it alone does not change: "block 812", "catalog file node 3 record 2", "file count
  // off by +1" (a miscount carries its size).
  std::string place;
  std::string message;  // the place and what is wrong there
};

struct HfsCheckOptions {
  uint64_t offset = 0;  // where the volume starts in the image
  uint64_t size = 0;    // volume bytes; 0: to the end of the image (a device: its size)
};

// Checks the volume; an empty list means no problem was found.
std::vector<HfsProblem> check_hfsplus(const std::string& image, const HfsCheckOptions& options = {});

// "bitmap-free-count" and so on: a stable name for each kind.
const char* problem_name(HfsProblemKind kind);
// One problem per line, "name: message".
std::string describe(const std::vector<HfsProblem>& problems);
// True when `problems` holds one of `kind`.
bool has_problem(const std::vector<HfsProblem>& problems, HfsProblemKind kind);
// The problems of `after` that `before` does not account for, matched one for one by kind and
// place: a volume's known faults, and only those, are allowed to survive an edit.
std::vector<HfsProblem> new_problems(const std::vector<HfsProblem>& before, const std::vector<HfsProblem>& after);

}  // namespace qmtest
