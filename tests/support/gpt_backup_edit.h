// Changes the backup GUID partition table of a disk without touching the primary one, keeping
// both of the backup's checksums right, so that the two tables differ while each is sound (what
// a rename that reached one copy only leaves behind).
#pragma once

#include <string>

namespace qmtest {

// Gives entry `index` (from 0) of the backup table of `disk` (a device or an image file) the
// name `name` (ASCII, at most 36 characters). Throws std::runtime_error when the disk has no
// sound backup table or cannot be written.
void rename_backup_gpt_entry(const std::string& disk, unsigned index, const std::string& name);

}  // namespace qmtest
