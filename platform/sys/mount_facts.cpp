#include "platform/sys/mount_facts.h"

#include <libmount/libmount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <charconv>

#include "platform/sys/mount_point.h"

namespace platform::sys {
namespace {

bool stat_is_block_device(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

// The user of a FUSE mount; unknown_owner when the option is missing or malformed.
uint32_t fuse_owner(const mount_entry& mount) {
  const std::optional<std::string> text = mount_option(mount, "user_id");
  uint32_t uid = MountFacts::unknown_owner;
  if (!text || text->empty()) return uid;
  uint32_t parsed = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), parsed);
  return ec == std::errc() && end == text->data() + text->size() ? parsed : uid;
}

}  // namespace

MountFacts mount_facts(const mount_entry& mount, const std::function<bool(const std::string& path)>& is_block_device) {
  MountFacts facts;
  facts.mount_point = mount.target;
  facts.fs_type = mount.fs_type;
  facts.read_only = mount_option(mount, "ro").has_value();
  facts.network = mnt_fstype_is_netfs(mount.fs_type.c_str()) != 0;
  const bool fuse = is_fuse_mount(mount);
  facts.owner = fuse ? fuse_owner(mount) : 0;
  if (facts.network) return facts;
  // Block devices never have major number 0; file systems without one device get an anonymous
  // number with it (tmpfs, overlay, btrfs, FUSE). Their source text then names the device, and is
  // believed only from root: anyone may give a FUSE mount any source text.
  const auto& block = is_block_device ? is_block_device : stat_is_block_device;
  facts.local = (!fuse && major(mount.device) != 0) ||
                (facts.owner == 0 && !mount.source.empty() && mount.source[0] == '/' && block(mount.source));
  return facts;
}

bool mount_facts_of(const char* path, MountFacts& out, std::error_code& ec, const char* mountinfo) {
  mount_entry mount;
  if (!mount_of(path, mount, ec, mountinfo)) return false;
  out = mount_facts(mount);
  return true;
}

}  // namespace platform::sys
