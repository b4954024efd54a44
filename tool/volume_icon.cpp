#include "tool/volume_icon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "foundation/path_string.h"
#include "foundation/property_list.h"
#include "platform/sys/file_manager_info.h"
#include "platform/bounded_file.h"
#include "platform/sys/confined_path.h"
#include "platform/sys/file_data.h"
#include "platform/unique_descriptor.h"
#include "tool/tool_error.h"
#include "tool/volume_files.h"

namespace {

using korvane::u8string;
using korvane::path_string::join;

// An application's Info.plist is a few kilobytes; far larger is not one.
constexpr size_t max_info_plist_size = 8 << 20;
// Bit of byte 8 of the file-manager information: the folder has a custom icon.
constexpr uint8_t custom_icon_bit = 0x04;

// The first of the two icon keys that holds a non-empty string.
u8string icon_entry(const KV::PropertyList& info) {
  for (const char* key : {"CFBundleIconFileTidegate", "CFBundleIconFile"}) {
    KV::PropertyList value = info[key];
    if (value.is_string() && !value.string()->empty()) return *value.string();
  }
  return u8string();
}

// Opens `relative` inside the bundle for reading. The name comes from a file on the drive:
// whatever it holds ("..", a leading "/", a symbolic link), nothing outside the bundle, and
// nothing but a regular file, is opened. -1 with errno when there is no such file.
int open_in_bundle(int bundle, const std::string& relative) {
  return platform::sys::open_checked(bundle, relative, O_RDONLY, platform::sys::Wanted::file,
                                     platform::sys::Confinement::no_links);
}

// Copies the open regular file `from` onto the open, empty file `to`; 0 or the errno of a failed
// copy or of the close of `to` (taken over).
int copy_file(int from, int to) {
  platform::UniqueDescriptor out(to);
  struct stat source {};
  if (fstat(from, &source) != 0) return errno;
  std::error_code ec;
  if (!platform::sys::copy_file_data(from, out.get(), source, ec)) return ec.value();
  // A close can report a write that never reached the file.
  return close(out.release()) == 0 ? 0 : errno;
}

void set_custom_icon_flag(LogContext* context, const std::string& mount_point) {
  const platform::sys::file_manager_info_holder root(mount_point.c_str());
  platform::sys::file_manager_info info{};
  std::error_code ec;
  size_t stored = 0;
  // Anything but a whole 32-byte value is not trusted: the flag goes into fresh zeros.
  if (!platform::sys::read_file_manager_info(root, info, ec, &stored) || stored != info.size()) info.fill(0);
  info[8] |= custom_icon_bit;
  if (!platform::sys::write_file_manager_info(root, info, ec))
    LogContext::print(context, 2, "can't set finder info");
}

}  // namespace

bool copy_icons(LogContext* context, const Volume& volume, int bundle, KV::ErrorSlot error) {
  LogScope scope(context, "copy_icons");
  auto fail = [&](const char* message, const char* reason) {
    set_error(error, ToolError::injection_failed, "%s", message);
    scope.fail("%s", reason);
    return false;
  };

  std::string info_bytes;
  platform::UniqueDescriptor info_file(open_in_bundle(bundle, "Contents/Info.plist"));
  if (info_file.get() < 0 || !platform::read_bounded(info_file.get(), max_info_plist_size, info_bytes)) {
    log_file_failure(context, "Contents/Info.plist", errno);
    info_bytes.clear();
  }
  if (info_bytes.empty()) return fail("Failed to read app plist.", "no app icon");
  KV::PropertyList info(info_bytes.data(), info_bytes.size());
  if (!info.is_dictionary()) return fail("Invalid app plist.", "no app icon");
  u8string icon_name = icon_entry(info);
  if (icon_name.empty()) return fail("Failed to find app plist icon entry.", "no app icon");
  if (korvane::path_string::extension(icon_name, korvane::path_style::posix) != u8string("icns"))
    icon_name.append(u8string(".icns"));
  const std::string icon_relative = "Contents/Resources/" + icon_name.str();
  platform::UniqueDescriptor icon(open_in_bundle(bundle, icon_relative));
  // A folder by the icon's name is there but cannot be read: that fails the write below.
  const int icon_error = icon.get() < 0 ? errno : 0;
  if (icon_error != 0 && icon_error != EISDIR) {
    log_file_failure(context, icon_relative, icon_error);
    return fail("Failed to find app plist icon file.", "no app icon");
  }

  std::string volume_icon = ".VolumeIcon.icns";
  // A folder in the icon's place takes the icon under its own name; anything else there goes.
  if (is_folder_at(volume.root.get(), volume_icon)) {
    volume_icon += "/" + korvane::path_string::last_component(icon_name, korvane::path_style::posix).str();
  } else if (const int err = remove_file_at(volume.root.get(), volume_icon); err != 0) {
    log_file_failure(context, volume_icon, err);
    return fail("Failed to remove old icon.", "remove");
  }
  if (icon_error != 0) {
    log_file_failure(context, icon_relative, icon_error);
    return fail("Failed to write new icon.", "write");
  }
  platform::UniqueDescriptor out(platform::sys::create_file(volume.root.get(), volume_icon, 0644));
  const int err = out.get() < 0 ? errno : copy_file(icon.get(), out.release());
  if (err != 0) {
    log_file_failure(context, volume_icon, err);
    return fail("Failed to write new icon.", "write");
  }

  set_custom_icon_flag(context, volume.mount_point);
  return true;
}
