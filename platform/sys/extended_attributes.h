// Extended attributes of a file-system object itself (a symbolic link is not followed), and their
// copy from one object to another.
//
// The platform's own attributes ("com.apple.FinderInfo" and the like) are kept by Linux under a
// namespace that depends on the file system: "osx." on HFS+ (the kernel's hfsplus driver, or a FUSE
// mount of subtype hfsplus made by root, whose server hands the names to that driver), "user."
// everywhere else. The mount table's type tells them apart; statfs sees only FUSE. A copy moves them from the one namespace into the other as the two file systems need.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/sys/mount_table.h"

namespace platform::sys {

// The names of the attributes of path, as the kernel lists them. Empty when there are none, when
// they cannot be listed, or when the list changed length while it was read (a list caught in a
// change is not trusted at all).
std::vector<std::string> attribute_names(const char* path);

// The size of one attribute's value; -1 with errno when there is none or it cannot be read.
ssize_t attribute_value_size(const char* path, const char* name);

// The namespace, with its dot, of the platform's own attributes on the file system that holds
// path (the link itself when path is a link): "osx." on HFS+, "user." elsewhere.
std::string platform_attribute_namespace(const char* path);

// The same namespace for any object on the given mount.
std::string platform_attribute_namespace_of_mount(const mount_entry& mount);

// An object whose attributes are read or written: through fd when it is not negative (regular
// files and folders), else through path without following a final link.
struct attribute_holder {
  int fd = -1;
  const char* path = nullptr;
};

// An item of an HFS+ volume that a FUSE server has mounted (see platform/volumes/
// deferred_finder_info.h): the mount point, and the item's catalog node ID (0 when the server
// does not give those as inode numbers).
struct served_item {
  std::string mount_point;
  uint64_t item_id = 0;
};

// The holder's item when it lies on a FUSE-served HFS+ volume; nothing elsewhere.
std::optional<served_item> served_hfs_plus_item(const attribute_holder& holder);

// Writes the platform's own attribute `name` ("com.apple.FinderInfo", without namespace) in the
// namespace of the holder's file system. On a FUSE-served HFS+ volume, whose server cuts values
// at their first zero byte, such a value of the file-manager information is kept for the
// unmount to write, and any other is refused with ENOTSUP. False with ec set on failure.
bool write_platform_attribute(const attribute_holder& holder, const std::string& name, const void* value,
                              size_t size, std::error_code& ec);

// Copies every attribute of from onto to, the access-control lists apart. The platform's own
// attributes change namespace with the file system, and any failure to write one fails the copy.
// Attributes of the other namespaces (security, trusted) belong to the system that holds the
// destination: a refusal to write them is no failure, only a full destination is. False with ec
// set on failure.
bool copy_extended_attributes(const attribute_holder& from, const attribute_holder& to, std::error_code& ec);

// Copies the access-control lists ("system.posix_acl_access", "system.posix_acl_default") of from
// onto to. They also set the group permission bits, so they go after the mode. A destination that
// keeps no such lists is no failure. False with ec set on failure.
bool copy_access_control_lists(const attribute_holder& from, const attribute_holder& to, std::error_code& ec);

// Takes the access-control lists off path itself (not following a final link), leaving only its
// permission bits to decide. An object without lists, or on a file system that keeps none, is no
// failure. False with ec set on failure.
bool remove_access_control_lists(const char* path, std::error_code& ec);

}  // namespace platform::sys
