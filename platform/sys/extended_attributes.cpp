#include "platform/sys/extended_attributes.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/sys/device_mounts.h"
#include "platform/sys/mount_table.h"
#include "platform/unique_descriptor.h"
#include "platform/volumes/deferred_finder_info.h"

namespace platform::sys {
namespace {

constexpr long kHfsPlusMagic = 0x482b;
constexpr long kFuseMagic = 0x65735546;
constexpr const char* kFinderInfoName = "com.apple.FinderInfo";
// The catalog node ID of an HFS+ volume's root folder.
constexpr uint64_t kHfsRootId = 2;

// The mount-table entry of the mount that holds fd.
std::optional<mount_entry> mount_of(int fd) {
  struct statx stx {};
  if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) != 0 || !(stx.stx_mask & STATX_MNT_ID))
    return std::nullopt;
  mount_entry entry;
  std::error_code ec;
  if (!find_mount_by_id(stx.stx_mnt_id, entry, ec)) return std::nullopt;
  return entry;
}

long magic_of(int fd) {
  struct statfs fs {};
  return fstatfs(fd, &fs) == 0 ? fs.f_type : 0;
}

// The mount's type decides, not the statfs magic: a FUSE server that serves an HFS+ volume
// reports FUSE's magic, yet hands the names to the HFS+ driver behind it. The magic only spares
// the table's reading for the file systems that cannot be HFS+.
bool on_hfs_plus(int fd) {
  const long magic = magic_of(fd);
  if (magic != kHfsPlusMagic && magic != kFuseMagic) return false;
  std::optional<mount_entry> mount = mount_of(fd);
  if (!mount) return magic == kHfsPlusMagic;
  return is_trusted_hfs_plus_mount(*mount);
}

// A descriptor for the holder's object itself (not a link's target), for fstatfs and statx.
UniqueDescriptor path_descriptor(const attribute_holder& holder) {
  if (holder.fd >= 0) return UniqueDescriptor(fcntl(holder.fd, F_DUPFD_CLOEXEC, 0));
  return UniqueDescriptor(open(holder.path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

bool has_zero_byte(const void* value, size_t size) { return size > 0 && std::memchr(value, 0, size) != nullptr; }

std::string namespace_for(bool hfs_plus) { return hfs_plus ? "osx." : "user."; }

std::string platform_namespace_of(const attribute_holder& holder) {
  if (holder.fd >= 0) return namespace_for(on_hfs_plus(holder.fd));
  return platform_attribute_namespace(holder.path);
}

ssize_t list_names(const attribute_holder& h, char* buffer, size_t size) {
  return h.fd >= 0 ? flistxattr(h.fd, buffer, size) : llistxattr(h.path, buffer, size);
}

ssize_t get_value(const attribute_holder& h, const char* name, void* buffer, size_t size) {
  return h.fd >= 0 ? fgetxattr(h.fd, name, buffer, size) : lgetxattr(h.path, name, buffer, size);
}

int set_value(const attribute_holder& h, const char* name, const void* value, size_t size) {
  return h.fd >= 0 ? fsetxattr(h.fd, name, value, size, 0) : lsetxattr(h.path, name, value, size, 0);
}

bool fail(std::error_code& ec, int err) {
  ec.assign(err, std::system_category());
  return false;
}

// Reads a buffer whose size the kernel tells first; a size that changed in between (ERANGE) is
// asked once more. -1 with errno on failure.
template <typename Read>
ssize_t read_sized(Read read, size_t largest, std::vector<char>& buffer) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    ssize_t size = read(nullptr, 0);
    if (size < 0) return -1;
    if (static_cast<size_t>(size) > largest) {
      errno = E2BIG;
      return -1;
    }
    buffer.resize(static_cast<size_t>(size));
    if (size == 0) return 0;
    ssize_t got = read(buffer.data(), buffer.size());
    if (got >= 0) return got;
    if (errno != ERANGE) return -1;
  }
  return -1;
}

constexpr const char* kAccessControlLists[] = {"system.posix_acl_access", "system.posix_acl_default"};

bool is_acl(const std::string& name) {
  for (const char* list : kAccessControlLists)
    if (name == list) return true;
  return false;
}

bool means_unsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }
bool means_full(int err) { return err == ENOSPC || err == EDQUOT; }

// The names of a NUL-separated list as the kernel hands it out; a final name without its NUL
// still counts, empty names do not.
std::vector<std::string> split_attribute_names(const char* list, size_t length) {
  std::vector<std::string> names;
  const char* end = list + length;
  for (const char* name = list; name < end;) {
    size_t name_length = strnlen(name, static_cast<size_t>(end - name));
    if (name_length > 0) names.emplace_back(name, name_length);
    name += name_length + 1;
  }
  return names;
}

}  // namespace

std::vector<std::string> attribute_names(const char* path) {
  ssize_t length = llistxattr(path, nullptr, 0);
  if (length < 1 || length > XATTR_LIST_MAX) return {};
  std::vector<char> list(static_cast<size_t>(length));
  if (llistxattr(path, list.data(), list.size()) != length) return {};
  return split_attribute_names(list.data(), list.size());
}

ssize_t attribute_value_size(const char* path, const char* name) { return lgetxattr(path, name, nullptr, 0); }

std::string platform_attribute_namespace_of_mount(const mount_entry& mount) {
  return namespace_for(is_trusted_hfs_plus_mount(mount));
}

std::string platform_attribute_namespace(const char* path) {
  // O_PATH without following: the file system of the link itself when path is a link.
  UniqueDescriptor fd(open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  return namespace_for(fd.get() >= 0 && on_hfs_plus(fd.get()));
}

std::optional<served_item> served_hfs_plus_item(const attribute_holder& holder) {
  UniqueDescriptor fd = path_descriptor(holder);
  if (fd.get() < 0) return std::nullopt;
  if (magic_of(fd.get()) != kFuseMagic) return std::nullopt;
  std::optional<mount_entry> mount = mount_of(fd.get());
  if (!mount || !is_fuse_mount(*mount) || !is_trusted_hfs_plus_mount(*mount)) return std::nullopt;
  struct stat item {}, root {};
  if (fstat(fd.get(), &item) != 0 || stat(mount->target.c_str(), &root) != 0) return std::nullopt;
  served_item served;
  served.mount_point = mount->target;
  // Only a server that hands out catalog node IDs as inode numbers names items on the volume.
  if (root.st_ino == kHfsRootId) served.item_id = item.st_ino;
  return served;
}

bool write_platform_attribute(const attribute_holder& holder, const std::string& name, const void* value,
                              size_t size, std::error_code& ec) {
  const std::string full_name = platform_namespace_of(holder) + name;
  if (has_zero_byte(value, size)) {
    if (std::optional<served_item> served = served_hfs_plus_item(holder)) {
      if (name != kFinderInfoName || size != sizeof(platform::volumes::finder_info_bytes) || served->item_id == 0)
        return fail(ec, ENOTSUP);
      platform::volumes::finder_info_bytes info;
      std::memcpy(info.data(), value, info.size());
      platform::volumes::volume_error error;
      if (!platform::volumes::defer_finder_info(served->mount_point, served->item_id, info, error))
        return fail(ec, error.code);
      ec.clear();
      return true;
    }
  }
  if (set_value(holder, full_name.c_str(), value, size) != 0) return fail(ec, errno);
  ec.clear();
  return true;
}

namespace {

enum class attribute_set { all_but_acls, acls_only };

bool copy_attributes(const attribute_holder& from, const attribute_holder& to, attribute_set which,
                     std::error_code& ec) {
  std::vector<char> list;
  ssize_t length = read_sized([&](char* b, size_t s) { return list_names(from, b, s); }, XATTR_LIST_MAX, list);
  if (length < 0) {
    // An object of a file system without attributes has none to copy.
    if (means_unsupported(errno)) {
      ec.clear();
      return true;
    }
    return fail(ec, errno);
  }
  std::string from_namespace = platform_namespace_of(from);
  std::vector<char> value;
  for (const std::string& name : split_attribute_names(list.data(), static_cast<size_t>(length))) {
    if (is_acl(name) != (which == attribute_set::acls_only)) continue;
    ssize_t size =
        read_sized([&](char* b, size_t s) { return get_value(from, name.c_str(), b, s); }, XATTR_SIZE_MAX, value);
    if (size < 0) {
      if (errno == ENODATA) continue;  // removed while we were copying
      return fail(ec, errno);
    }
    if (name.compare(0, from_namespace.size(), from_namespace) == 0) {
      // The platform's own attributes move into the destination's namespace, and any failure
      // to write one fails the copy.
      if (!write_platform_attribute(to, name.substr(from_namespace.size()), value.data(), static_cast<size_t>(size), ec))
        return false;
      continue;
    }
    if (set_value(to, name.c_str(), value.data(), static_cast<size_t>(size)) == 0) continue;
    int err = errno;
    if (means_full(err)) return fail(ec, err);
    if (is_acl(name) && !means_unsupported(err)) return fail(ec, err);
  }
  ec.clear();
  return true;
}

}  // namespace

bool copy_extended_attributes(const attribute_holder& from, const attribute_holder& to, std::error_code& ec) {
  return copy_attributes(from, to, attribute_set::all_but_acls, ec);
}

bool copy_access_control_lists(const attribute_holder& from, const attribute_holder& to, std::error_code& ec) {
  return copy_attributes(from, to, attribute_set::acls_only, ec);
}

bool remove_access_control_lists(const char* path, std::error_code& ec) {
  for (const char* name : kAccessControlLists) {
    if (lremovexattr(path, name) == 0) continue;
    const int err = errno;
    if (err == ENODATA || means_unsupported(err)) continue;
    return fail(ec, err);
  }
  ec.clear();
  return true;
}

}  // namespace platform::sys
