// Renaming an HFS+ or HFSX volume in place on its unmounted device, for the Disk Arbitration
// stand-in's rename (which runs "diskutil renameVolume"): the name is rewritten in the records that
// hold it without changing their size, so a shorter name is padded with spaces (which Linux's
// readers trim) and a longer one than the volume's present name is refused rather than cut.
#pragma once

#include <string>

namespace diskutil {

// 0 when done; EINVAL when the name does not fit the records; ENOTSUP for a plain HFS volume;
// otherwise the errno of the step that failed. The device is opened exclusively, so that nothing
// can mount it during the edit.
int rename_hfs_plus_volume(const std::string& device_path, const std::string& new_name);

}  // namespace diskutil
