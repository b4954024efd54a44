#include "fs/platform_item.h"

#include <sys/stat.h>

namespace KV::FS::detail {
namespace {

struct examined {
  dev_t device = 0;
  ino_t inode = 0;
};

examined examine(const path_type& path) {
  struct stat status {};
  lstat(path.c_str(), &status);
  return {status.st_dev, status.st_ino};
}

}  // namespace

int PlatformItem::compare(const Item* other) const {
  path_type mine = path();
  path_type theirs = other->path();
  examined a = examine(mine);
  examined b = examine(theirs);
  bool same = a.device != 0 ? (a.device == b.device && a.inode == b.inode)
                            : mine.string().compare(theirs.string(), 0) == 0;
  return same ? 0 : -1;
}

bool PlatformItem::exists() const {
  struct stat status {};
  return lstat(path().c_str(), &status) == 0;
}

}  // namespace KV::FS::detail
