#include "tool/volume_icon.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "foundation/file_io.h"
#include "foundation/path_string.h"
#include "foundation/property_list.h"
#include "platform/sys/file_manager_info.h"
#include "platform/sys/open_beneath.h"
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

// Opens the icon file `name` of the bundle at `app_path`, in its "Contents/Resources" folder,
// for reading. The name comes from a file on the drive: whatever it holds ("..", a leading
// "/", a symbolic link), nothing outside the bundle is opened. -1 when there is no such file.
int open_icon(const u8string& app_path, const u8string& name) {
  // O_NONBLOCK: a FIFO in the icon's place reads as empty instead of stopping the tool.
  return platform::sys::open_beneath(app_path.str(), "Contents/Resources/" + name.str(), O_RDONLY | O_NONBLOCK);
}

// Copies the open file `from` (taken over) in pieces of 4096 bytes; false when the copy cannot be
// opened, a read fails, or not every byte reached the copy.
bool copy_file(int from, const u8string& to) {
  FILE* in = ::fdopen(from, "r");
  if (in == nullptr) {
    ::close(from);
    return false;
  }
  FILE* out = KV::fopen(to, "w", nullptr);
  if (out == nullptr) {
    std::fclose(in);
    return false;
  }
  char piece[4096];
  bool copied = true;
  size_t n;
  while (copied && (n = std::fread(piece, 1, sizeof piece, in)) > 0) copied = std::fwrite(piece, 1, n, out) == n;
  if (std::ferror(in)) copied = false;
  std::fclose(in);
  // Buffered bytes reach the file only when it is closed.
  if (std::fclose(out) != 0) copied = false;
  return copied;
}

void set_custom_icon_flag(LogContext* context, const u8string& mount_point) {
  platform::sys::file_manager_info info{};
  std::error_code ec;
  size_t stored = 0;
  // Anything but a whole 32-byte value is not trusted: the flag goes into fresh zeros.
  if (!platform::sys::read_file_manager_info(mount_point.c_str(), info, ec, &stored) || stored != info.size())
    info.fill(0);
  info[8] |= custom_icon_bit;
  if (!platform::sys::write_file_manager_info(mount_point.c_str(), info, ec))
    LogContext::print(context, 2, "can't set finder info");
}

}  // namespace

bool copy_icons(LogContext* context, const u8string& mount_point, const u8string& app_path, KV::ErrorSlot error) {
  LogScope scope(context, "copy_icons");
  auto fail = [&](const char* message, const char* reason) {
    set_error(error, ToolError::injection_failed, "%s", message);
    scope.fail("%s", reason);
    return false;
  };

  std::string info_bytes;
  KV::read_file_contents(join(app_path, "Contents", "Info.plist"), info_bytes, nullptr, max_info_plist_size);
  if (info_bytes.empty()) return fail("Failed to read app plist.", "no app icon");
  KV::PropertyList info(info_bytes.data(), info_bytes.size());
  if (!info.is_dictionary()) return fail("Invalid app plist.", "no app icon");
  u8string icon_name = icon_entry(info);
  if (icon_name.empty()) return fail("Failed to find app plist icon entry.", "no app icon");
  if (korvane::path_string::extension(icon_name, korvane::path_style::posix) != u8string("icns"))
    icon_name.append(u8string(".icns"));
  platform::UniqueDescriptor icon(open_icon(app_path, icon_name));
  if (icon.get() < 0) return fail("Failed to find app plist icon file.", "no app icon");

  u8string volume_icon = join(mount_point, ".VolumeIcon.icns");
  const bool folder = is_directory(volume_icon.str());
  if (!folder && !remove_file_if_present(volume_icon.str()))
    return fail("Failed to remove old icon.", "remove");
  // A folder in the icon's place takes the icon under its own name.
  if (folder) volume_icon = join(volume_icon, korvane::path_string::last_component(icon_name, korvane::path_style::posix));
  if (!copy_file(icon.release(), volume_icon)) return fail("Failed to write new icon.", "write");

  set_custom_icon_flag(context, mount_point);
  return true;
}
