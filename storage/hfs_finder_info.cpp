/*
 * Walks the catalog from its root and copies the wanted items' information into their leaf records
 * in the node buffer. Each match writes its whole node back through the catalog fork at once,
 * before the walk reuses the buffer. The set of IDs written so far ends the walk early and decides
 * the result.
 */
#include "storage/hfs_finder_info.h"

#include <cerrno>
#include <cstring>
#include <set>

#include "storage/hfs_catalog.h"
#include "storage/hfs_format.h"
#include "storage/hfs_fork.h"
#include "storage/hfs_volume.h"

using namespace hfs_format;

int hfs_setFinderInfo(HFSCatalog* catalog, const std::map<uint32_t, HFSFinderInfo>& infos) {
  if (infos.empty()) return 0;
  uint8_t* root = hfs_catalogRoot(catalog);
  if (!root) return EIO;
  HFSFork fork;
  hfs_forkInit(&fork, catalog->volume, catalog->catalogFork, true);
  std::set<uint32_t> written;
  int error = 0;
  auto patch = [&](const WalkNode& node, const WalkKey& key) {
    if (static_cast<int8_t>(node.bytes[kNodeKind]) != kLeafNode || key.size < 2) return false;
    const size_t keyLength = get16(key.key);
    const size_t dataAt = 2 + keyLength + (keyLength & 1);
    // A record too short to hold the field is passed over, so the copy below can't run into the
    // next record.
    if (dataAt + kRecordFinderInfo + kFinderInfoSize > key.size) return false;
    uint8_t* data = key.record + dataAt;
    const uint16_t type = get16(data);
    if (type != kFolderRecord && type != kFileRecord) return false;
    auto info = infos.find(get32(data + kRecordId));
    if (info == infos.end()) return false;
    std::memcpy(data + kRecordFinderInfo, info->second.data(), kFinderInfoSize);
    if (!hfs_forkWrite(&fork, node.bytes, catalog->nodeSize, uint64_t{catalog->nodeSize} * node.number)) {
      error = errno != 0 ? errno : EIO;
      return true;
    }
    written.insert(info->first);
    return written.size() == infos.size();
  };
  int walked = hfs_walkCatalog(catalog, WalkNode{root, catalog->rootNode}, patch);
  // Looked at first, because a walk that the callback ended returns 0 even after a failed write.
  if (error != 0) return error;
  if (walked != 0) return walked;
  return written.size() == infos.size() ? 0 : ENOENT;
}
