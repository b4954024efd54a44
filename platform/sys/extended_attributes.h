// Extended attributes of a file-system object itself (a symbolic link is not followed), and their
// copy from one object to another.
//
// The platform's own attributes ("com.apple.FinderInfo" and the like) are kept by Linux under a
// namespace that depends on the file system: "osx." on HFS+ (the kernel's hfsplus driver, or a FUSE
// mount of subtype hfsplus made by root, whose server hands the names to that driver), "user."
// everywhere else. The mount table's type tells them apart; statfs sees only FUSE. A copy moves
// them from the one namespace into the other as the two file systems need.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/sys/mount_table.h"
#include "platform/volumes/deferred_finder_info.h"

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

// A FUSE-served HFS+ volume (see platform/volumes/deferred_finder_info.h): its mount point, and
// whether its server gives catalog node IDs as inode numbers (only then does an inode number name
// an item of the volume).
struct served_volume {
  std::string mount_point;
  bool item_ids = false;
};

// What the attribute calls need to know of the file system that holds an object. Reading it costs
// calls into that file system (its statfs) and a read of the mount table, so a copy reads it once
// per side: the objects of one copy all lie on the file systems where it began.
struct attribute_file_system {
  std::string platform_namespace = "user.";  // of the platform's own attributes: "osx." on HFS+
  std::optional<served_volume> served;       // on a FUSE-served HFS+ volume
};

// The file system of the holder's object (the link itself when it is a link).
attribute_file_system attribute_file_system_of(const attribute_holder& holder);

// An item of an HFS+ volume that a FUSE server has mounted: the mount point, and the item's
// catalog node ID (0 when the server does not give those as inode numbers).
struct served_item {
  std::string mount_point;
  uint64_t item_id = 0;
};

// The holder's item when it lies on a FUSE-served HFS+ volume; nothing elsewhere.
std::optional<served_item> served_hfs_plus_item(const attribute_holder& holder);
// The same on the holder's file system, looked at already.
std::optional<served_item> served_hfs_plus_item(const attribute_file_system& file_system, const attribute_holder& holder);

// How a value of the platform's own attribute `name` goes onto an object of `file_system`. A
// FUSE-served HFS+ volume's server cuts values at their first zero byte: there such a value of
// the file-manager information is kept for the unmount to write, where the volume names its
// items, and any other is refused.
enum class platform_value_route { write, keep_for_unmount, refuse };
platform_value_route route_platform_value(const attribute_file_system& file_system, const std::string& name,
                                          const void* value, size_t size);

// The file-manager information's attribute, without namespace.
inline constexpr const char* finder_info_attribute = "com.apple.FinderInfo";

// Writes the platform's own attribute `name` ("com.apple.FinderInfo", without namespace) in the
// namespace of the holder's file system, or keeps it for the unmount (route_platform_value);
// a refused value fails with ENOTSUP. False with ec set on failure.
bool write_platform_attribute(const attribute_holder& holder, const std::string& name, const void* value,
                              size_t size, std::error_code& ec);
// The same on the holder's file system, looked at already.
bool write_platform_attribute(const attribute_file_system& file_system, const attribute_holder& holder,
                              const std::string& name, const void* value, size_t size, std::error_code& ec);

// Copies the attributes of the objects of one copy, each object's names listed once for both
// passes: the access-control lists go apart from the rest, as they go after the mode. The two
// file systems are looked at once each, at the first object of each side that has attributes to
// copy. File-manager information that the destination keeps for its unmount is collected and kept
// in one write, by keep_for_unmount.
class attribute_copy {
 public:
  explicit attribute_copy(std::string record_dir = platform::volumes::default_record_dir);
  // With the two file systems given instead of looked at.
  attribute_copy(attribute_file_system source, attribute_file_system destination,
                 std::string record_dir = platform::volumes::default_record_dir);

  // The names of from's attributes; none where its file system keeps none. False with ec set.
  bool list(const attribute_holder& from, std::vector<std::string>& names, std::error_code& ec);
  // Copies the attributes among `names` but the access-control lists onto to, whose inode number
  // is to_item (0: read when needed). The platform's own attributes change namespace with the
  // file system, and any failure to write one fails the copy. Attributes of the other namespaces
  // (security, trusted) belong to the system that holds the destination: a refusal to write them
  // is no failure, only a full destination is. False with ec set on failure.
  bool copy_attributes(const attribute_holder& from, const attribute_holder& to, const std::vector<std::string>& names,
                       uint64_t to_item, std::error_code& ec);
  // Copies the access-control lists among `names` ("system.posix_acl_access",
  // "system.posix_acl_default"), which also set the group permission bits. A destination that
  // keeps no such lists is no failure. False with ec set on failure.
  bool copy_access_control_lists(const attribute_holder& from, const attribute_holder& to,
                                 const std::vector<std::string>& names, std::error_code& ec);
  // Keeps the file-manager information collected since the last call for the destination's
  // unmount. False with ec set on failure.
  bool keep_for_unmount(std::error_code& ec);

 private:
  enum class pass { all_but_acls, acls_only };
  bool copy_listed(const attribute_holder& from, const attribute_holder& to, const std::vector<std::string>& names,
                   pass which, uint64_t to_item, std::error_code& ec);

  std::optional<attribute_file_system> source_, destination_;
  std::map<uint64_t, platform::volumes::finder_info_bytes> for_unmount_;
  std::string record_dir_;
};

// Takes the access-control lists off path itself (not following a final link), leaving only its
// permission bits to decide. An object without lists, or on a file system that keeps none, is no
// failure. False with ec set on failure.
bool remove_access_control_lists(const char* path, std::error_code& ec);

}  // namespace platform::sys
