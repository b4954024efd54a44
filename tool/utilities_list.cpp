#include "tool/utilities_list.h"

#include <fcntl.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "foundation/path_string.h"
#include "platform/file_manager.h"
#include "platform/property_list_dictionary.h"
#include "platform/sys/confined_path.h"
#include "tool/tool_error.h"
#include "tool/volume_files.h"

namespace {

const char* const utilities_app_names[] = {"macOS Utilities", "OS X Utilities"};
const char* const button_description = "Recover deleted and lost files.";

// "…/Utilities.plist" -> "…/Utilities Copy.plist".
std::string copy_name(const std::string& path) {
  std::string extension = korvane::path_string::extension(path, korvane::path_style::posix);
  std::string stem = extension.empty() ? path : path.substr(0, path.size() - extension.size() - 1);
  return stem + " Copy." + extension;
}

// The application path as seen from the volume's root: what follows the mount point's text,
// always beginning with "/".
std::string path_inside_volume(const std::string& mount_point, const std::string& app_path) {
  std::string relative = app_path.substr(std::min(mount_point.size(), app_path.size()));
  if (relative.empty() || relative.front() != '/') return "/" + relative;
  return relative;
}

// The button that starts the bundle at `bundle_path` (a path from the volume's root).
std::vector<std::pair<std::string, std::string>> button_for(const std::string& bundle_path) {
  const std::string name = korvane::path_string::filename(bundle_path, false, korvane::path_style::posix);
  std::string executable = bundle_path;
  korvane::path_string::append(executable, "Contents/MacOS", korvane::path_style::posix);
  korvane::path_string::append(executable, name, korvane::path_style::posix);
  return {
      {"BundlePath", bundle_path},
      {"Path", executable},
      {"DescriptionKey", button_description},
      {"TitleKey", name},
  };
}

// Reads the list at `list_relative` on the volume, swaps its buttons for the application's,
// keeps the old list under its copy name and writes the new one. False when any of it failed;
// the previous list is then at the list's own path again (a failure to put it back is logged).
bool replace_buttons(LogContext* context, const Volume& volume, const std::string& list_relative,
                     const std::string& bundle_path) {
  platform::UniqueDescriptor fd(
      platform::sys::open_checked(volume.root.get(), list_relative, O_RDONLY, platform::sys::Wanted::file));
  if (fd.get() < 0) {
    log_file_failure(context, list_relative, errno);
    return false;
  }
  auto list = platform::MutableDictionary::with_contents_of_descriptor(fd.get());
  if (!list) return false;
  auto buttons = list->array_for_key("Buttons");
  if (!buttons) return false;
  buttons->remove_all_objects();
  buttons->add_string_dictionary(button_for(bundle_path));

  platform::sys::Place place;
  if (!platform::sys::find_place(volume.root.get(), list_relative, place)) {
    log_file_failure(context, list_relative, errno);
    return false;
  }
  const int folder = place.folder.get();
  const std::string saved_name = copy_name(place.name);
  if (const int err = platform::file_manager::move_item_at(folder, place.name, folder, saved_name); err != 0) {
    log_file_failure(context, list_relative, err);
    return false;
  }
  if (list->replace_file_at(folder, place.name)) return true;
  log_file_failure(context, list_relative, errno);
  // Without its list the Utilities application has nothing to show: put the old one back.
  if (platform::file_manager::move_item_at(folder, saved_name, folder, place.name) != 0)
    LogContext::print(context, 2, "Can't restore %s", volume.shown(list_relative).c_str());
  return false;
}

}  // namespace

bool inject_app_into_utilities(LogContext* context, const std::string& mount_point, const std::string& app_path,
                               KV::ErrorSlot error) {
  LogScope scope(context, "injectAppIntoUtilities");
  auto fail = [&](const char* reason, const char* message) {
    scope.fail("%s", reason);
    set_error(error, ToolError::utilities_injection_failed, "%s", message);
    return false;
  };

  const Volume volume(mount_point);
  if (!volume.ok()) return fail("utilities app", "Failed to find utilities app.");
  std::string utilities_app;
  for (const char* name : utilities_app_names) {
    const std::string candidate = std::string("System/Installation/CDIS/") + name + ".app";
    if (is_folder_at(volume.root.get(), candidate)) {
      utilities_app = candidate;
      break;
    }
  }
  if (utilities_app.empty()) return fail("utilities app", "Failed to find utilities app.");
  LogContext::print(context, 3, "Utilities app: %s", volume.shown(utilities_app).c_str());

  const std::string list_relative = utilities_app + "/Contents/Resources/Utilities.plist";
  if (!exists_at(volume.root.get(), list_relative))
    return fail("utilities plist path", "Failed to find utilities app plist.");

  const std::string bundle_path = path_inside_volume(mount_point, app_path);
  if (!replace_buttons(context, volume, list_relative, bundle_path)) return fail("inject plist", "Failed to inject app.");
  if (const int err = volume.write_out(); err != 0) {
    log_file_failure(context, "/", err);
    return fail("write volume", "Failed to write to the volume.");
  }
  return true;
}
