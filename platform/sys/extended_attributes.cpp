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

// A descriptor for the holder's object itself (not a link's target), for fstatfs and statx.
UniqueDescriptor path_descriptor(const attribute_holder& holder) {
  if (holder.fd >= 0) return UniqueDescriptor(fcntl(holder.fd, F_DUPFD_CLOEXEC, 0));
  return UniqueDescriptor(open(holder.path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

// The inode number of the holder's object; 0 when it cannot be read.
uint64_t item_of(const attribute_holder& holder) {
  struct stat status {};
  const int rc = holder.fd >= 0 ? fstat(holder.fd, &status) : lstat(holder.path, &status);
  return rc == 0 ? static_cast<uint64_t>(status.st_ino) : 0;
}

bool has_zero_byte(const void* value, size_t size) { return size > 0 && std::memchr(value, 0, size) != nullptr; }

std::string namespace_for(bool hfs_plus) { return hfs_plus ? "osx." : "user."; }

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

// What most attribute lists and values fit in: read at once, without asking their size first
// (on a FUSE-served volume each question is a round trip into its server).
constexpr size_t kUsualSize = 1024;

// Reads a list or value into `buffer`: first into a buffer of the usual size; a larger one is read
// at the size the kernel tells, and a size that changed in between (ERANGE) is asked once more.
// -1 with errno on failure.
template <typename Read>
ssize_t read_sized(Read read, size_t largest, std::vector<char>& buffer) {
  buffer.resize(kUsualSize);
  const ssize_t at_once = read(buffer.data(), buffer.size());
  if (at_once >= 0 || errno != ERANGE) return at_once;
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
  return attribute_file_system_of({-1, path}).platform_namespace;
}

// The mount's type decides, not the statfs magic: a FUSE server that serves an HFS+ volume
// reports FUSE's magic, yet hands the names to the HFS+ driver behind it. The magic only spares
// the table's reading for the file systems that cannot be HFS+.
attribute_file_system attribute_file_system_of(const attribute_holder& holder) {
  attribute_file_system file_system;
  UniqueDescriptor fd = path_descriptor(holder);
  if (fd.get() < 0) return file_system;
  const long magic = magic_of(fd.get());
  if (magic != kHfsPlusMagic && magic != kFuseMagic) return file_system;
  std::optional<mount_entry> mount = mount_of(fd.get());
  if (!mount) {
    file_system.platform_namespace = namespace_for(magic == kHfsPlusMagic);
    return file_system;
  }
  const bool hfs_plus = is_trusted_hfs_plus_mount(*mount);
  file_system.platform_namespace = namespace_for(hfs_plus);
  if (hfs_plus && magic == kFuseMagic && is_fuse_mount(*mount)) {
    struct stat root {};
    // Only a server that hands out catalog node IDs as inode numbers names items on the volume.
    const bool item_ids = stat(mount->target.c_str(), &root) == 0 && root.st_ino == kHfsRootId;
    file_system.served = served_volume{mount->target, item_ids};
  }
  return file_system;
}

std::optional<served_item> served_hfs_plus_item(const attribute_holder& holder) {
  return served_hfs_plus_item(attribute_file_system_of(holder), holder);
}

std::optional<served_item> served_hfs_plus_item(const attribute_file_system& file_system, const attribute_holder& holder) {
  if (!file_system.served) return std::nullopt;
  served_item served{file_system.served->mount_point, 0};
  if (file_system.served->item_ids) {
    served.item_id = item_of(holder);
    if (served.item_id == 0) return std::nullopt;
  }
  return served;
}

platform_value_route route_platform_value(const attribute_file_system& file_system, const std::string& name,
                                          const void* value, size_t size) {
  if (!file_system.served || !has_zero_byte(value, size)) return platform_value_route::write;
  if (name != finder_info_attribute || size != sizeof(platform::volumes::finder_info_bytes) ||
      !file_system.served->item_ids)
    return platform_value_route::refuse;
  return platform_value_route::keep_for_unmount;
}

bool write_platform_attribute(const attribute_holder& holder, const std::string& name, const void* value,
                              size_t size, std::error_code& ec) {
  return write_platform_attribute(attribute_file_system_of(holder), holder, name, value, size, ec);
}

bool write_platform_attribute(const attribute_file_system& file_system, const attribute_holder& holder,
                              const std::string& name, const void* value, size_t size, std::error_code& ec) {
  switch (route_platform_value(file_system, name, value, size)) {
    case platform_value_route::write:
      if (set_value(holder, (file_system.platform_namespace + name).c_str(), value, size) != 0) return fail(ec, errno);
      break;
    case platform_value_route::refuse:
      return fail(ec, ENOTSUP);
    case platform_value_route::keep_for_unmount: {
      const uint64_t item = item_of(holder);
      if (item == 0) return fail(ec, errno);
      platform::volumes::finder_info_bytes info;
      std::memcpy(info.data(), value, info.size());
      platform::volumes::volume_error error;
      if (!platform::volumes::defer_finder_info(file_system.served->mount_point, item, info, error))
        return fail(ec, error.code);
      break;
    }
  }
  ec.clear();
  return true;
}

attribute_copy::attribute_copy(std::string record_dir) : record_dir_(std::move(record_dir)) {}

attribute_copy::attribute_copy(attribute_file_system source, attribute_file_system destination, std::string record_dir)
    : source_(std::move(source)), destination_(std::move(destination)), record_dir_(std::move(record_dir)) {}

bool attribute_copy::list(const attribute_holder& from, std::vector<std::string>& names, std::error_code& ec) {
  names.clear();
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
  names = split_attribute_names(list.data(), static_cast<size_t>(length));
  ec.clear();
  return true;
}

bool attribute_copy::copy_attributes(const attribute_holder& from, const attribute_holder& to,
                                     const std::vector<std::string>& names, uint64_t to_item, std::error_code& ec) {
  return copy_listed(from, to, names, pass::all_but_acls, to_item, ec);
}

bool attribute_copy::copy_access_control_lists(const attribute_holder& from, const attribute_holder& to,
                                               const std::vector<std::string>& names, std::error_code& ec) {
  return copy_listed(from, to, names, pass::acls_only, 0, ec);
}

bool attribute_copy::copy_listed(const attribute_holder& from, const attribute_holder& to,
                                 const std::vector<std::string>& names, pass which, uint64_t to_item,
                                 std::error_code& ec) {
  std::vector<char> value;
  for (const std::string& name : names) {
    if (is_acl(name) != (which == pass::acls_only)) continue;
    ssize_t size =
        read_sized([&](char* b, size_t s) { return get_value(from, name.c_str(), b, s); }, XATTR_SIZE_MAX, value);
    if (size < 0) {
      if (errno == ENODATA) continue;  // removed while we were copying
      return fail(ec, errno);
    }
    if (!source_) source_ = attribute_file_system_of(from);
    const std::string& from_namespace = source_->platform_namespace;
    if (name.compare(0, from_namespace.size(), from_namespace) != 0) {
      if (set_value(to, name.c_str(), value.data(), static_cast<size_t>(size)) == 0) continue;
      const int err = errno;
      if (means_full(err)) return fail(ec, err);
      if (is_acl(name) && !means_unsupported(err)) return fail(ec, err);
      continue;
    }
    // The platform's own attributes move into the destination's namespace, and any failure to
    // write one fails the copy.
    if (!destination_) destination_ = attribute_file_system_of(to);
    const std::string platform_name = name.substr(from_namespace.size());
    switch (route_platform_value(*destination_, platform_name, value.data(), static_cast<size_t>(size))) {
      case platform_value_route::write:
        if (set_value(to, (destination_->platform_namespace + platform_name).c_str(), value.data(),
                      static_cast<size_t>(size)) != 0)
          return fail(ec, errno);
        break;
      case platform_value_route::refuse:
        return fail(ec, ENOTSUP);
      case platform_value_route::keep_for_unmount: {
        const uint64_t item = to_item != 0 ? to_item : item_of(to);
        if (item == 0) return fail(ec, errno);
        std::memcpy(for_unmount_[item].data(), value.data(), sizeof(platform::volumes::finder_info_bytes));
        break;
      }
    }
  }
  ec.clear();
  return true;
}

bool attribute_copy::keep_for_unmount(std::error_code& ec) {
  if (!for_unmount_.empty()) {
    platform::volumes::volume_error error;
    if (!platform::volumes::defer_finder_infos(destination_->served->mount_point, for_unmount_, error, record_dir_))
      return fail(ec, error.code);
    for_unmount_.clear();
  }
  ec.clear();
  return true;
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
