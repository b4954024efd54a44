// File items for paths that reach the media framework as bytes.
#pragma once

#include <string>

#include "fs/item.h"

namespace KV {

// A (non-canonical) item of path; empty for an empty path or one that is not UTF-8, which no
// item can name.
FS::Item item_at_path(const std::string& path);

}  // namespace KV
