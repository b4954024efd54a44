/*
 * Answers identity, existence and two resource-backed properties for an item, and hands every
 * other property to the POSIX base class. Nothing is kept between calls: each answer comes from
 * the path or identity at that moment.
 */
#include "fs/platform_item.h"

#include <sys/stat.h>

#include "fs/property_errors.h"
#include "platform/sys/mount_trigger.h"
#include "platform/sys/package.h"

namespace KV::FS::detail {
namespace {

// A yes-or-no resource value of the platform: the answer, or empty with the access error.
boost::any resource_flag(const path_type& path, bool (*lookup)(const char*, std::error_code&), ErrorSlot slot) {
  std::error_code ec;
  bool value = lookup(path.c_str(), ec);
  if (ec) {
    report(slot, access_error(ec.value()));
    return {};
  }
  return value;
}

}  // namespace

// The result is only 0 or -1, whichever item comes first, so it tells equality and cannot serve
// for sorting.
int PlatformItem::compare(const Item* other) const {
  ItemID mine = identity();
  bool same = mine.device != 0 ? mine == other->identity() : path().string().compare(other->path().string(), 0) == 0;
  return same ? 0 : -1;
}

bool PlatformItem::exists() const {
  struct stat status {};
  // lstat does not follow links, so a link whose target is missing still exists.
  return lstat(path().c_str(), &status) == 0;
}

boost::any PlatformItem::get_property(property_id id, ErrorSlot slot) const {
  switch (id) {
    case property_id::is_package: return resource_flag(path(), platform::sys::is_package, slot);
    case property_id::is_mount_trigger: return resource_flag(path(), platform::sys::is_mount_trigger, slot);
    default: return POSIX::get_property(id, slot);
  }
}

}  // namespace KV::FS::detail
