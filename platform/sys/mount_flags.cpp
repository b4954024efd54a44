/*
 * Derives an entry's flags by comparing it with the whole mount table; the lookup by path finds
 * the entry first and then reads the table again.
 */
#include "platform/sys/mount_flags.h"

#include "platform/sys/mount_point.h"

namespace platform::sys {

bool is_bind_mount(const mount_entry& mount, const std::vector<mount_entry>& table) {
  const mount_entry* own = nullptr;
  for (const mount_entry& e : table) {
    if (e.device != mount.device) continue;
    if (e.root == "/") {
      own = &e;
      break;
    }
    // A partial mount is only a candidate: with roots "/a" (id 5) and then "/" (id 9) on one
    // device, 9 becomes the volume's own and 5 a bind mount.
    if (!own) own = &e;
  }
  return own != nullptr && own->id != mount.id;
}

uint32_t mount_flags(const mount_entry& mount, const std::vector<mount_entry>& table) {
  uint32_t flags = 0;
  if (mount_option(mount, "ro")) flags |= mount_flag_read_only;
  if (is_bind_mount(mount, table)) flags |= mount_flag_dont_browse;
  return flags;
}

bool mount_flags_of(const char* path, uint32_t& flags, std::error_code& ec, const char* mountinfo) {
  mount_entry mount;
  if (!mount_of(path, mount, ec, mountinfo)) return false;
  const std::vector<mount_entry> table = read_mount_table(ec, mountinfo);
  if (ec) return false;
  flags = mount_flags(mount, table);
  return true;
}

}  // namespace platform::sys
