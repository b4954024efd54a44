// The volume rename: the root folder's name in its folder record, its thread record and the
// index keys naming it, rewritten in place at the length already stored.
#include <utf8.h>

#include <cerrno>
#include <string>

#include "foundation/u8string.h"
#include "storage/hfs_format.h"
#include "storage/hfs_volume.h"

using namespace hfs_format;

namespace {

// UTF-16 of the decomposed form of `name`; false when it cannot be converted.
bool decomposed_utf16(const korvane::u8string& name, std::u16string* out) {
  try {
    const std::string nfd = name.to_nfd();
    out->clear();
    utf8::utf8to16(nfd.begin(), nfd.end(), std::back_inserter(*out));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Where the root folder's name sits in a record, and the bytes from there to the record's end;
// null when the record names something else or its lengths do not fit inside it.
HFSUniStr255* root_name_in_record(const WalkNode& node, const WalkKey& key, size_t* room) {
  if (key.size < 2 + kKeyMinLength) return nullptr;
  const size_t keyLength = get16(key.key);
  if (keyLength < kKeyMinLength || 2 + keyLength > key.size) return nullptr;
  if (get32(key.key + kKeyParentId) == kRootParentId) {
    // The root folder's own record, or an index key naming it: the name is the key's.
    *room = 2 + keyLength - kKeyName;
    return reinterpret_cast<HFSUniStr255*>(key.key + kKeyName);
  }
  // Thread records live only in leaves; an index record's data is a bare node number.
  if (static_cast<int8_t>(node.bytes[kNodeKind]) != kLeafNode) return nullptr;
  const size_t dataAt = 2 + keyLength + (keyLength & 1);
  if (dataAt + kThreadName + 2 > key.size) return nullptr;
  const uint8_t* data = key.record + dataAt;
  const uint16_t type = get16(data);
  if ((type != kFolderThread && type != kFileThread) ||
      get32(data + kThreadParentId) != kRootParentId)
    return nullptr;
  *room = key.size - dataAt - kThreadName;
  return reinterpret_cast<HFSUniStr255*>(key.record + dataAt + kThreadName);
}

}  // namespace

bool hfs_overwriteName(HFSUniStr255* stored, size_t room, const korvane::u8string& name) {
  if (room < 2) return false;
  const size_t L = get16(stored->length);
  if (L > kMaxNameUnits || 2 + 2 * L > room) return false;

  korvane::u8string working(name);
  std::u16string units;
  if (!decomposed_utf16(working, &units)) return false;
  // Cut whole characters from the end until the decomposed name fits the stored length.
  while (units.size() > L) {
    working.pop_back();
    if (!decomposed_utf16(working, &units)) return false;
  }
  for (size_t i = 0; i < L; ++i) put16(stored->unicode[i], i < units.size() ? units[i] : u' ');
  return true;
}

bool hfs_volumeNameFits(HFSCatalog* catalog, const korvane::u8string& name) {
  std::u16string units;
  uint8_t* root = hfs_catalogRoot(catalog);
  if (!root || !decomposed_utf16(name, &units)) return false;
  int records = 0;
  bool fits = true;
  auto measure = [&](const WalkNode& node, const WalkKey& key) {
    size_t room = 0;
    HFSUniStr255* stored = root_name_in_record(node, key, &room);
    if (!stored) return false;
    ++records;
    fits = fits && units.size() <= get16(stored->length);
    return !fits;
  };
  if (hfs_walkCatalog(catalog, WalkNode{root, catalog->rootNode}, measure) != 0) return false;
  return fits && records > 0;
}

bool hfs_volumeNameOverwrite(HFSCatalog* catalog, const korvane::u8string& name) {
  HFSFork fork;
  hfs_forkInit(&fork, catalog->volume, catalog->catalogFork, true);
  uint8_t* root = hfs_catalogRoot(catalog);
  if (!root) return false;

  int rewritten = 0;
  auto rename_record = [&](const WalkNode& node, const WalkKey& key) {
    size_t room = 0;
    HFSUniStr255* stored = root_name_in_record(node, key, &room);
    if (!stored) return false;
    if (!hfs_overwriteName(stored, room, name) ||
        !hfs_forkWrite(&fork, node.bytes, catalog->nodeSize,
                       uint64_t{catalog->nodeSize} * node.number)) {
      rewritten = 0;
      return true;
    }
    ++rewritten;
    return false;
  };
  if (hfs_walkCatalog(catalog, WalkNode{root, catalog->rootNode}, rename_record) != 0) return false;
  return rewritten > 0;
}
