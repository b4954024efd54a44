// Reading every property with POSIX calls on the item's path. A symbolic link is described
// itself, never its target.
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>

#include "foundation/filesystem_operations.h"
#include "foundation/path_string.h"
#include "fs/posix_status.h"
#include "fs/properties.h"
#include "fs/total_size.h"
#include "platform/sys/file_stat.h"
#include "platform/sys/file_flags.h"
#include "platform/sys/mount_point.h"
#include "platform/sys/volume_statistics.h"

namespace KV::FS::detail {
namespace {

using korvane::path_style;

boost::any not_implemented(ErrorSlot slot) {
  report(slot, not_implemented_error());
  return {};
}

// The error code comes in as an argument, for callers whose failure arrived in an error_code or
// was saved before another call could change errno.
boost::any access_failure(ErrorSlot slot, int err) {
  report(slot, access_error(err));
  return {};
}

// Reads errno, so it must directly follow the failed call, with nothing in between that could
// overwrite it.
boost::any access_failure(ErrorSlot slot) { return access_failure(slot, errno); }

// The type tests answer false, without an error, for anything that cannot be examined.
boost::any type_test(const path_type& path, unsigned type_bits) {
  struct stat status {};
  // The whole type field is compared, since the types are not separate bits: a block device
  // (060000) contains the bit of a folder (040000), and a plain bit test would take it for one.
  return lstat(path.c_str(), &status) == 0 && (status.st_mode & S_IFMT) == type_bits;
}

// Flags that cannot be read count as not set, and no error reaches the caller. attribute_flags
// reads the same word but does report the failure.
bool flag_test(const path_type& path, uint32_t bit) {
  std::error_code ec;
  uint32_t flags = platform::sys::file_flags(path.c_str(), ec);
  return !ec && (flags & bit) != 0;
}

// The returned any holds exactly the type that field returns, and any_cast needs that same type.
// Changing the return type of one of the lambdas below therefore breaks the readers of that
// property, at run time and not when compiling.
template <typename Field>
boost::any with_status(const path_type& path, ErrorSlot slot, Field field) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) return access_failure(slot);
  return field(status);
}

property_id type_id_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFIFO: return property_id::is_pipe;
    case S_IFCHR: return property_id::is_char_device;
    case S_IFDIR: return property_id::is_directory;
    case S_IFBLK: return property_id::is_block_device;
    case S_IFREG: return property_id::is_file;
    case S_IFLNK: return property_id::is_link;
    case S_IFSOCK: return property_id::is_socket;
    // A type outside the seven known ones is still a successful answer, not an error.
    default: return property_id::null_property;
  }
}

bool name_is_dotted(const path_type& path) {
  korvane::u8string name = korvane::path_string::last_component(path.string(), path_style::posix);
  // The empty test comes first because a path may have no last component, and then there is no
  // first character to look at.
  return !name.empty() && name.str()[0] == '.';
}

// Either sign is enough. The name is judged from the path text alone, so a missing item called
// .cache is hidden as well, while a missing one with a plain name is not.
boost::any hidden(const path_type& path) {
  return flag_test(path, platform::sys::file_flag_hidden) || name_is_dotted(path);
}

boost::any creation(const path_type& path, ErrorSlot slot) {
  platform::sys::file_stat status;
  std::error_code ec;
  platform::sys::stat_file(path.c_str(), platform::sys::links::no_follow, status, ec);
  if (ec) return access_failure(slot, ec.value());
  // A file system that keeps no birth time has no creation date to give.
  if (!status.birth_time) return not_implemented(slot);
  return date_of(*status.birth_time);
}

boost::any volume_mount_point(const path_type& path, ErrorSlot slot) {
  std::error_code ec;
  path_type mount_point = korvane::filesystem::v1::volume_path(path, ec);
  if (ec) return access_failure(slot, ec.value());
  return mount_point;
}

// A folder that is the root of the volume that holds it.
boost::any volume_root(const path_type& path) {
  struct stat status {};
  // lstat keeps a link to a volume's root from counting as the root: it is a link and not a
  // folder.
  if (lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
  std::error_code ec;
  std::string mount_point = platform::sys::mount_point_of(path.c_str(), ec);
  if (ec) return false;
  // Zeroed so that a failed lstat on the next line leaves device 0, which cannot match the nonzero
  // device compared below; the answer is then false.
  struct stat root {};
  lstat(mount_point.c_str(), &root);
  // Device and inode decide whenever there is a device number, so a different spelling of the same
  // folder still matches. Only with device 0 does the path text have to equal the mount point
  // exactly.
  if (status.st_dev != 0) return status.st_dev == root.st_dev && status.st_ino == root.st_ino;
  return path.string().str() == mount_point;
}

template <typename Field>
boost::any with_volume(const path_type& path, ErrorSlot slot, Field field) {
  platform::sys::volume_statistics volume;
  // The error is taken from errno, so volume_statistics_of has to leave its cause there when it
  // returns false.
  if (!platform::sys::volume_statistics_of(path.c_str(), volume)) return access_failure(slot);
  return field(volume);
}

// The block counts are in units of the fragment size, which therefore serves as both factor and
// reported block size: 1000 blocks of 4096 bytes give 4096000, 1000 and 4096.
size_info volume_figures(const platform::sys::volume_statistics& volume, uint64_t blocks) {
  return {static_cast<int64_t>(volume.fragment_size * blocks), static_cast<int64_t>(blocks),
          static_cast<int32_t>(volume.fragment_size)};
}

// Combines two independent sources, the device number and the file system id, and one of them is
// enough. If lstat fails but the statistics give id 7, the identifier is made from 7 and device 0,
// and no error is reported.
boost::any volume_id(const path_type& path, ErrorSlot slot) {
  struct stat status {};
  int32_t device = 0;
  // Keeps the errno of a failed call before the next one can overwrite it. When both calls fail,
  // the one from the statistics is reported.
  int saved = 0;
  if (lstat(path.c_str(), &status) == 0)
    device = static_cast<int32_t>(status.st_dev);
  else
    saved = errno;
  platform::sys::volume_statistics volume;
  uint64_t fsid = 0;
  if (platform::sys::volume_statistics_of(path.c_str(), volume))
    fsid = volume.filesystem_id;
  else
    saved = errno;
  if (fsid == 0 && device == 0) return access_failure(slot, saved);
  return VolumeIdentifier(std::make_shared<POSIXVolumeIdentifier>(fsid, device));
}

}  // namespace

// The id decides the type inside the returned any: bool for the tests, size_info for sizes, a
// date, a path and so on. An empty any means that no value could be given. The type and flag tests
// never come back empty; they answer false where others report an error.
boost::any posix_get_property(property_id id, const path_type& path, ErrorSlot slot) {
  switch (id) {
    case property_id::item_size:
      return with_status(path, slot, [](const struct stat& s) {
        // Unlike the volume figures, these do not multiply out: on Linux st_blocks counts 512-byte
        // units, while st_blksize is the preferred transfer size. A one-byte file may show 1, 8
        // and 4096.
        return size_info{s.st_size, s.st_blocks, static_cast<int32_t>(s.st_blksize)};
      });
    case property_id::item_name:
      // Taken from the path text without touching the disk, so a missing item has a name too.
      return path_type(korvane::path_string::last_component(path.string(), path_style::posix));
    case property_id::total_size: return total_size_of(path, slot);
    case property_id::is_directory: return type_test(path, S_IFDIR);
    case property_id::is_file: return type_test(path, S_IFREG);
    case property_id::is_link: return type_test(path, S_IFLNK);
    case property_id::is_char_device: return type_test(path, S_IFCHR);
    case property_id::is_block_device: return type_test(path, S_IFBLK);
    case property_id::is_pipe: return type_test(path, S_IFIFO);
    case property_id::is_socket: return type_test(path, S_IFSOCK);
    case property_id::is_volume: return volume_root(path);
    case property_id::is_immutable: return false;  // no owner-settable immutable flag on this system
    case property_id::is_system_immutable: return flag_test(path, platform::sys::file_flag_system_immutable);
    case property_id::is_hidden: return hidden(path);
    case property_id::is_excluded_from_backup: return flag_test(path, platform::sys::file_flag_no_dump);
    case property_id::creation_date: return creation(path, slot);
    case property_id::content_access_date:
      return with_status(path, slot, [](const struct stat& s) { return date_of(s.st_atim); });
    case property_id::content_modification_date:
      return with_status(path, slot, [](const struct stat& s) { return date_of(s.st_mtim); });
    case property_id::metadata_modification_date:
      return with_status(path, slot, [](const struct stat& s) { return date_of(s.st_ctim); });
    case property_id::attribute_flags: {
      std::error_code ec;
      uint32_t flags = platform::sys::file_flags(path.c_str(), ec);
      if (ec) return access_failure(slot, ec.value());
      return AttributeFlags{flags};
    }
    case property_id::hardlink_count:
      // The cast fixes the stored type at uint64_t, since the width of st_nlink differs between
      // systems.
      return with_status(path, slot, [](const struct stat& s) { return static_cast<uint64_t>(s.st_nlink); });
    case property_id::item_type:
      return with_status(path, slot, [](const struct stat& s) { return type_id_of(s.st_mode); });
    case property_id::parent_directory_path: {
      korvane::u8string parent = path.string();
      // Shortens the local copy in place; like the name, the parent is pure text work and links in
      // the path are not resolved.
      korvane::path_string::remove_last_component(parent, path_style::posix);
      return path_type(parent);
    }
    case property_id::security_info:
      return with_status(path, slot, [](const struct stat& s) {
        return SecurityInformation(
            std::make_shared<POSIXSecurityInformation>(s.st_uid, s.st_gid, static_cast<uint16_t>(s.st_mode & 0xFFF)));
      });
    case property_id::volume_path: return volume_mount_point(path, slot);
    case property_id::volume_size:
      return with_volume(path, slot, [](const auto& v) { return volume_figures(v, v.total_blocks); });
    case property_id::volume_size_free:
      return with_volume(path, slot, [](const auto& v) { return volume_figures(v, v.available_blocks); });
    case property_id::volume_identifier: return volume_id(path, slot);
    case property_id::volume_is_readonly:
      return with_volume(path, slot, [](const auto& v) { return v.read_only; });
    // PlatformItem answers is_package and is_mount_trigger itself, so those two get here only when
    // the POSIX getter is used without it.
    case property_id::is_extension_hidden:
    case property_id::volume_is_casesensitive:
    case property_id::is_package:
    case property_id::localized_name:
    case property_id::uniform_type_identifier:
    case property_id::localized_type_description:
    case property_id::is_mount_trigger:
    case property_id::null_property:
      return not_implemented(slot);
  }
  // Catches a value that matches none of the cases, such as an integer cast to property_id.
  return not_implemented(slot);
}

}  // namespace KV::FS::detail
