// Image files in place of disks, for the storage layer's own tests. A raw disk handle takes a
// block device only; these tests read and write their fixtures as files, as the layers above
// them would read and write a disk.
#pragma once

#include <sys/stat.h>

#include "storage/hfs_volume.h"
#include "storage/raw_disk.h"

namespace KV {

struct RawDiskImageFiles {
  // From now on `disk` takes a regular file for a disk of 512-byte blocks.
  static void allow(RawDisk& disk) { disk.imageFiles_ = true; }
};

}  // namespace KV

namespace qmtest {

// Gives a volume opened on an image file the geometry of a disk of 512-byte blocks of the file's
// length, so that the editor writes it: hfs_open leaves an image file unwritable.
inline void edit_image_file_as_disk(HFSVolume* volume) {
  struct stat st;
  if (volume == nullptr || fstat(volume->fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  volume->deviceBlockSize = 512;
  volume->deviceBytes = static_cast<uint64_t>(st.st_size);
}

}  // namespace qmtest
