// Removal of single files that a step replaces.
#pragma once

#include "foundation/u8string.h"

// Unlinks the file (a folder is not removed), once more when the first call is interrupted.
// True when nothing is left at `path`, also when nothing was there; errno tells a failure.
bool remove_file_if_present(const korvane::u8string& path);
