/*
 * Opens the device, the volume and its catalog in turn, and overwrites the name only after the
 * catalog has confirmed that it fits. The catalog and volume are closed in reverse order, and the
 * descriptor closes itself on return.
 */
#include "programs/diskutil/rename_volume.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/u8string.h"
#include "platform/unique_descriptor.h"
#include "storage/hfs_catalog.h"
#include "storage/hfs_volume.h"

namespace diskutil {

using platform::UniqueDescriptor;

int rename_hfs_plus_volume(const std::string& path, const std::string& new_name) {
  // Exclusive, so that the kernel cannot mount the volume while it is edited.
  UniqueDescriptor fd(open(path.c_str(), O_RDWR | O_CLOEXEC | O_EXCL));
  if (fd.get() < 0) return errno;
  HFSVolume* volume = nullptr;
  if (int rc = hfs_open(fd.get(), &volume, nullptr); rc != 0) return rc;
  if (!volume) return ENOTSUP;  // a plain HFS volume
  HFSCatalog* catalog = nullptr;
  int rc = hfs_catalogOpen(volume, &catalog);
  if (rc == 0) {
    const korvane::u8string name(new_name);
    if (!hfs_volumeNameFits(catalog, name))
      rc = EINVAL;
    else if (!hfs_volumeNameOverwrite(catalog, name))
      rc = EIO;
    hfs_catalogClose(catalog);
  }
  hfs_close(volume);
  // Synced after hfs_close, so that writes made while closing are covered too, and only on
  // success, so that an earlier error code is kept.
  if (rc == 0 && fsync(fd.get()) != 0) rc = errno;
  return rc;
}

}  // namespace diskutil
