/*
 * Opens the volume on a descriptor, copies facts from its header and open handle into a plain
 * struct, and closes it again. An HFSX volume also has its catalog opened for a moment, because
 * the header alone does not tell how names compare.
 */
#include "storage/hfs_volume_info.h"

#include "storage/hfs_format.h"
#include "storage/hfs_volume.h"

using namespace hfs_format;

namespace {

// The key compare type in the catalog's header node; -1 when it cannot be read.
int catalog_compare_type(HFSVolume* volume) {
  HFSCatalog* catalog = nullptr;
  if (hfs_catalogOpen(volume, &catalog) != 0) return -1;
  const int type = catalog->nodeArea[kHeaderKeyCompareType];
  hfs_catalogClose(catalog);
  return type;
}

}  // namespace

int hfs_volumeInfo(int fd, HFSVolumeInfo* info) {
  *info = HFSVolumeInfo{};
  HFSVolume* volume = nullptr;
  // The reset above comes first, so a failed open leaves every field at zero or false.
  if (int r = hfs_open(fd, &volume, nullptr)) return r;
  const uint8_t* h = volume->header;
  const uint32_t attributes = get32(h + kAttributes);
  info->hfsx = get16(h + kSignature) == kSignatureX;
  // A plain HFS+ volume skips this and keeps `caseSensitive` false.
  if (info->hfsx) info->caseSensitive = catalog_compare_type(volume) != kCaseFoldingCompare;
  info->journaled = attributes & kJournaledAttribute;
  info->hardwareLocked = attributes & kHardwareLockAttribute;
  info->softwareLocked = attributes & kSoftwareLockAttribute;
  info->blessed = get32(h + kBlessedFolder) != 0 || get32(h + kBlessedSystemFolder) != 0;
  info->embedded = volume->embeddedOffset != 0;
  info->blockSize = volume->allocationBlockSize;
  info->totalBlocks = volume->totalBlocks;
  info->freeBlocks = get32(h + kFreeBlocks);
  // One 64-bit read spans both halves of the identifier.
  info->identifier = get64(h + kVolumeIdHigh);
  info->fileCount = get32(h + kFileCount);
  info->folderCount = get32(h + kFolderCount);
  hfs_close(volume);
  return 0;
}
