// What an HFS+ or HFSX volume says about itself, read without changing anything: its variant,
// journal, locks, blessing, geometry, identifier and counts. The probe of a medium and the
// volume information of a mounted medium report these; the editor's own open and catalog reader
// do the parsing, so a volume the editor refuses is refused here too.
#pragma once

#include <cstdint>

struct HFSVolumeInfo {
  bool hfsx;            // the signature is "HX"
  bool caseSensitive;   // an HFSX volume whose catalog orders names by their bare UTF-16 units
  bool journaled;       // the volume's journal is active
  bool hardwareLocked;  // the volume says its medium is write-protected
  bool softwareLocked;  // the volume is locked against changes
  bool blessed;         // the Finder information names a folder that holds a system
  bool embedded;        // the volume sits inside an HFS wrapper
  uint32_t blockSize;
  uint32_t totalBlocks;
  uint32_t freeBlocks;
  uint64_t identifier;  // the 64-bit volume identifier
  uint32_t fileCount;   // files on the volume, as the header counts them
  uint32_t folderCount; // folders, the root folder not counted
};

// Reads the facts of the volume on `fd` (opened for reading is enough) into *info. 0, or the
// errno value of hfs_open (EINVAL: no HFS+ or HFSX volume). An HFSX volume whose catalog header
// cannot be read counts as case-sensitive, the variant the signature was made for.
int hfs_volumeInfo(int fd, HFSVolumeInfo* info);
