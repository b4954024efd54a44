/*
 * Reads the custom-icon flag of an item, and sets or removes the icon of a volume.
 * set_custom_icon_with_icns_resource reads the volume's file-manager information once and hands it
 * on as old_info to remove_icon or replace_icon. Both derive the new flag from it and write it
 * back unchanged when a later step fails, so it must stay as it was read.
 */
#include "media/extensions/custom_icon.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <system_error>

#include "fs/item_operations.h"
#include "fs/security_information.h"
#include "media/extensions/item_at_path.h"
#include "media/extensions/unique_path.h"
#include "platform/file_manager.h"
#include "platform/sys/extended_attributes.h"
#include "platform/sys/file_manager_info.h"

namespace KV {
namespace {

namespace sys = platform::sys;

constexpr uint16_t kIconFileMode = 0644;

bool write_info(const std::string& volume, const sys::file_manager_info& info) {
  std::error_code ec;
  return sys::write_file_manager_info(volume.c_str(), info, ec);
}

// Takes `info` by value, so the caller's copy keeps the old flags for a later restore. Only the
// custom-icon bit changes; the other flags are written back as they were.
bool write_custom_icon_flag(const std::string& volume, sys::file_manager_info info, bool set) {
  uint16_t flags = sys::file_manager_flags(info);
  flags = set ? flags | sys::file_manager_flag_has_custom_icon : flags & ~sys::file_manager_flag_has_custom_icon;
  sys::set_file_manager_flags(info, flags);
  return write_info(volume, info);
}

bool remove_item(const std::string& path) {
  FS::Item item = item_at_path(path);
  return item && FS::remove(item);
}

// The icon belongs to the volume, not to whoever made the source file.
void give_volume_security(const std::string& volume, const std::string& icon) {
  // Failures here are not reported: the copy then keeps the security it has, and the replacement
  // goes on.
  FS::Item root = item_at_path(volume);
  FS::Item copy = item_at_path(icon);
  if (!root || !copy) return;
  boost::any security = FS::get_item_property(root, FS::property_id::security_info, nullptr, false);
  // A reference any_cast throws on an empty any, hence the test before it.
  const auto* owner = security.empty() ? nullptr
                                       : boost::any_cast<const FS::SecurityInformation&>(security)
                                             .as<FS::POSIXSecurityInformation>();
  if (owner == nullptr) return;
  std::error_code ec;
  sys::remove_access_control_lists(icon.c_str(), ec);
  FS::property_values values;
  // Owner and group come from the root folder, but not its mode, which as a folder's would
  // normally carry execute bits.
  values[FS::property_id::security_info] = FS::SecurityInformation(
      std::make_shared<FS::POSIXSecurityInformation>(owner->owner, owner->group, kIconFileMode));
  FS::set_item_properties(copy, values, nullptr);
}

bool remove_icon(const std::string& volume, const std::string& icon_path, const sys::file_manager_info& old_info) {
  // The flag goes first: an icon without the flag is only not shown.
  if (!write_custom_icon_flag(volume, old_info, false)) return false;
  if (remove_item(icon_path)) return true;
  // The icon file is still there, so its flag goes back too and the volume stays as it was.
  write_info(volume, old_info);
  return false;
}

bool replace_icon(const std::string& icon_file, const std::string& volume, const std::string& icon_path,
                  const sys::file_manager_info& old_info) {
  // The copy lies in the same folder as the icon, so the final rename stays within one file
  // system, as rename requires.
  const std::string copy = make_path_unique(icon_path + ".new");
  if (platform::file_manager::copy_item(icon_file, copy) != 0) return false;
  // Giving a file to another owner takes superuser rights. It happens before the rename, so the
  // icon does not appear under its final name with the wrong owner.
  if (geteuid() == 0) give_volume_security(volume, copy);
  // Undoes everything but what the old icon and flag were.
  auto fail = [&](bool flag_written) {
    if (flag_written) write_info(volume, old_info);
    remove_item(copy);
    return false;
  };
  if (!write_custom_icon_flag(volume, old_info, true)) return fail(false);
  // A folder in the icon's place holds no icon, and a rename cannot replace it.
  struct stat in_place {};
  // lstat looks at the entry itself: a link to a folder is no folder here, and rename replaces the
  // link.
  if (lstat(icon_path.c_str(), &in_place) == 0 && S_ISDIR(in_place.st_mode) && !remove_item(icon_path))
    return fail(true);
  if (rename(copy.c_str(), icon_path.c_str()) != 0) return fail(true);
  return true;
}

}  // namespace

bool item_has_custom_icon(const std::string& path) {
  if (path.empty()) return false;
  sys::file_manager_info info;
  std::error_code ec;
  // `info` starts uninitialised, so the flags may be looked at only after the read has succeeded.
  return sys::read_file_manager_info(path.c_str(), info, ec) &&
         (sys::file_manager_flags(info) & sys::file_manager_flag_has_custom_icon) != 0;
}

bool set_custom_icon_with_icns_resource(const std::optional<std::string>& icon_file, const std::string& volume) {
  if (volume.empty()) return false;
  // This system has no file coordination between processes: the steps run directly.
  sys::file_manager_info old_info{};
  std::error_code ec;
  // Only a failure that sets ec ends the call. A false return with ec clear goes on with old_info,
  // which therefore has to start zeroed.
  if (!sys::read_file_manager_info(volume.c_str(), old_info, ec) && ec) return false;
  const std::string icon_path = volume + "/" + KVVolumeIconFileName;
  if (!icon_file) return remove_icon(volume, icon_path, old_info);
  return replace_icon(*icon_file, volume, icon_path, old_info);
}

}  // namespace KV
