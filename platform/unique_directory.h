// Owns one open directory listing (opendir) and closes it when it goes.
#pragma once

#include <dirent.h>

#include <memory>

namespace platform {

struct DirectoryCloser {
  void operator()(DIR* listing) const { closedir(listing); }
};

using UniqueDirectory = std::unique_ptr<DIR, DirectoryCloser>;

}  // namespace platform
