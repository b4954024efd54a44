#include "tool/inject_app.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string_view>

#include "foundation/format.h"
#include "foundation/path_string.h"
#include "fs/item.h"
#include "fs/item_copy.h"
#include "fs/item_removal.h"
#include "platform/bounded_file.h"
#include "platform/bundle.h"
#include "platform/file_manager.h"
#include "platform/sys/confined_path.h"
#include "platform/sys/copy_file.h"
#include "tool/disk_labels.h"
#include "tool/startup_script.h"
#include "tool/tool_error.h"
#include "tool/utilities_list.h"
#include "tool/volume_files.h"
#include "tool/volume_icon.h"

namespace {


constexpr auto posix = korvane::path_style::posix;
// A start-up script is a few kilobytes; far larger is not one.
constexpr size_t max_script_size = 4 << 20;
// Everything about the bundle; a device or pipe inside it must not stop the injection.
constexpr KV::FS::CopyOptions copy_everything = KV::FS::CopyOption::data | KV::FS::CopyOption::dates |
                                               KV::FS::CopyOption::status | KV::FS::CopyOption::attributes |
                                               KV::FS::CopyOption::pass_over_special_files |
                                               KV::FS::CopyOption::recursive;

constexpr std::string_view installer_prefix = "Install OS X";

// How a step failed: the reason for the step log and the message for the user.
struct StepFailure {
  std::string reason;
  std::string message;
};
// Nothing when the step succeeded.
using StepResult = std::optional<StepFailure>;

// The application bundle, open: by the path that the caller gave, or, for a bundle found on a
// drive's volume (`app_volume`), reached from that volume's root like any file on a volume.
platform::UniqueDescriptor open_bundle(const std::string& app_path, const std::string& app_volume) {
  if (app_volume.empty()) return platform::UniqueDescriptor(::open(app_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const Volume volume(app_volume);
  if (!volume.ok() || app_path.compare(0, app_volume.size(), app_volume) != 0) return platform::UniqueDescriptor();
  return platform::UniqueDescriptor(platform::sys::open_checked(volume.root.get(), app_path.substr(app_volume.size()),
                                                                O_RDONLY | O_DIRECTORY, platform::sys::Wanted::folder));
}

// Something is at `relative` inside the bundle, reached without a link.
bool in_bundle(int bundle, const std::string& relative) {
  platform::UniqueDescriptor fd(platform::sys::resolve(bundle, relative, O_PATH, platform::sys::Confinement::no_links));
  return fd.get() >= 0;
}

// Removes the item at `relative` on the volume when something is there (a link as a link, never
// its target); 0 or the errno, the removal's record in `error`.
int remove_from_volume(const Volume& volume, const std::string& relative, KV::ErrorSlot error) {
  platform::sys::Place place;
  // No folder on the way: nothing can be there.
  if (!platform::sys::find_place(volume.root.get(), relative, place)) return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
  struct stat status;
  if (fstatat(place.folder.get(), place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? 0 : errno;
  std::shared_ptr<KV::Error> local;
  KV::ErrorSlot slot = error != nullptr ? error : &local;
  if (KV::FS::remove_at(place.folder.get(), place.name, volume.shown(relative), nullptr, slot)) return 0;
  return *slot && (*slot)->code > 0 ? static_cast<int>((*slot)->code) : EIO;
}

// Removes an item that stands in the way of the application; a failure is only logged.
void remove_in_the_way(LogContext* context, const Volume& volume, const std::string& relative) {
  if (const int err = remove_from_volume(volume, relative, nullptr); err != 0) {
    LogContext::print(context, 2, "Can't remove %s", volume.shown(relative).c_str());
    log_file_failure(context, relative, err);
  }
}

// The first root entry, in listing order, named "Install OS X….app"; empty when there is none.
std::string first_installer(const Volume& volume) {
  for (const std::string& name : root_names(volume.root.get())) {
    if (name.starts_with(installer_prefix) && name.ends_with(".app")) return name;
  }
  return std::string();
}

// Puts the application bundle (open as `bundle`) at `relative` on the volume, replacing an
// earlier copy.
StepResult copy_app(LogContext* context, const Volume& volume, int bundle, const std::string& app,
                    const std::string& relative, KV::ErrorSlot error) {
  if (const int err = remove_from_volume(volume, relative, error); err != 0) {
    log_file_failure(context, relative, err);
    return StepFailure{"can't remove existing", "Can't remove existing app."};
  }
  std::shared_ptr<KV::Error> copy_error;
  platform::sys::Place place;
  int code = 0;
  std::string message;
  if (!platform::sys::find_place(volume.root.get(), relative, place)) {
    code = errno;
    message = KV::localize("An item could not be copied due to a system error.").str();
  } else {
    code = KV::FS::CopyAt({bundle, ".", app}, {place.folder.get(), place.name, volume.shown(relative)}, copy_everything,
                          &copy_error);
    if (code == 0) return {};
    if (copy_error) message = copy_error->message.str();
  }
  log_file_failure(context, relative, code);
  return StepFailure{format_str("can't copy app: %s (%ld)", message.c_str(), static_cast<long>(code)),
                     format_str("Can't copy app: %s (%ld).", message.c_str(), static_cast<long>(code))};
}

// The graphics framework that the application needs, from the tool's own resources, unless the
// volume has one.
StepResult copy_framework(LogContext* context, const Volume& volume) {
  const StepFailure failure{"app dependencies", "Can't copy app dependencies."};
  const std::string framework = platform::bundle::resource_path("AGL", "framework");
  if (framework.empty()) return failure;
  const std::string relative = "System/Library/Frameworks/" + korvane::path_string::last_component(framework, posix);
  platform::sys::Place place;
  struct stat status;
  int err = 0;
  if (!platform::sys::find_place(volume.root.get(), relative, place)) {
    err = errno;
  } else {
    if (fstatat(place.folder.get(), place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return {};
    err = platform::file_manager::copy_item_at(framework, place.folder.get(), place.name);
  }
  if (err == 0) return {};
  log_file_failure(context, relative, err);
  return failure;
}

// The language the application is started in: Japanese or French when the bundle has that
// localisation, else the system's.
std::string language_arguments(LogContext* context, int bundle) {
  if (in_bundle(bundle, "Contents/Resources/Japanese.lproj") || in_bundle(bundle, "Contents/Resources/ja.lproj")) {
    LogContext::print(context, 3, "japanese localization detected");
    return " -AppleLanguages \"(ja)\"";
  }
  if (in_bundle(bundle, "Contents/Resources/fr.lproj")) {
    LogContext::print(context, 3, "french localization detected");
    return " -AppleLanguages \"(fr)\"";
  }
  return std::string();
}

// Makes the installer's start-up script start the application and then restart.
StepResult patch_startup_script(LogContext* context, const Volume& volume, int bundle, const std::string& bundle_name,
                                const std::string& executable_name) {
  const std::string relative = "etc/rc.install";
  std::string script;
  // A missing script reads as empty; so does anything else that cannot be read, which is logged.
  platform::UniqueDescriptor fd(
      platform::sys::open_checked(volume.root.get(), relative, O_RDONLY, platform::sys::Wanted::file));
  if (fd.get() < 0 || !platform::read_bounded(fd.get(), max_script_size, script)) {
    if (errno != ENOENT) log_file_failure(context, relative, errno);
    script.clear();
  }
  fd = platform::UniqueDescriptor();
  size_t position = 0;
  ScriptError script_error = find_startup_insertion(script, position);
  std::optional<std::string> command;
  if (script_error == ScriptError::none) {
    command = startup_command(bundle_name, executable_name, language_arguments(context, bundle));
    if (!command) script_error = ScriptError::unquotable_name;
  }
  if (script_error != ScriptError::none)
    return StepFailure{format_str("script error %d", static_cast<int>(script_error)), "Script error."};
  script.insert(position, *command);
  // Replaced in one step: a volume that fills up must not leave the recovery system with half a
  // start-up script. Its data reaches the device with the volume's write-out that ends the
  // injection.
  platform::sys::Place place;
  if (!platform::sys::find_place(volume.root.get(), relative, place) ||
      !platform::replace_file_at(place.folder.get(), place.name, script)) {
    log_file_failure(context, relative, errno);
    return StepFailure{"update script", "Failed to write updated script."};
  }
  return {};
}

// The boot picker's labels in place of the volume's name icon.
StepResult write_labels(LogContext* context, const Volume& volume) {
  const std::string core_services = "System/Library/CoreServices/";
  if (const int err = remove_file_at(volume.root.get(), core_services + "Volume Name Icon"); err != 0) {
    log_file_failure(context, core_services + "Volume Name Icon", err);
    return StepFailure{"write labels", "Failed to remove old volume icon."};
  }
  const struct {
    const char* name;
    const unsigned char* bytes;
    size_t size;
  } labels[] = {{".disk_label", disk_label.data(), disk_label.size()},
                {".disk_label_2x", disk_label_2x.data(), disk_label_2x.size()}};
  for (const auto& [name, bytes, size] : labels) {
    if (const int err = write_file_at(volume.root.get(), core_services + name, bytes, size); err != 0) {
      log_file_failure(context, core_services + name, err);
      return StepFailure{"write labels", "Failed to write disk label."};
    }
  }
  return {};
}

}  // namespace

bool inject_app(LogContext* context, const std::string& mount_point, const std::string& app_path, int inject_mode,
                KV::ErrorSlot error, const std::string& app_volume) {
  LogScope scope(context, "inject");
  auto fail = [&](const StepFailure& failure) {
    set_error(error, ToolError::injection_failed, "%s", failure.message.c_str());
    scope.fail("%s", failure.reason.c_str());
    return false;
  };

  LogContext::print(context, 3, "mountpoint: %s", mount_point.c_str());
  LogContext::print(context, 3, "app: %s", app_path.c_str());
  const Volume volume(mount_point);
  const platform::UniqueDescriptor bundle(open_bundle(app_path, app_volume));
  if (!volume.ok() || bundle.get() < 0) return fail({"invalid mount or app", "Invalid mountpoint or app."});
  const std::string bundle_name = korvane::path_string::last_component(app_path, posix);
  const std::string executable_name = korvane::path_string::filename(app_path, false, posix);

  if (inject_mode == 0) remove_in_the_way(context, volume, "Applications/Safari.app");
  if (const std::string installer = first_installer(volume); !installer.empty())
    remove_in_the_way(context, volume, installer);

  const std::string target = "Applications/" + bundle_name;
  if (StepResult failure = copy_app(context, volume, bundle.get(), app_path, target, error)) return fail(*failure);
  if (StepResult failure = copy_framework(context, volume)) return fail(*failure);

  if (inject_mode == 0) {
    if (StepResult failure = patch_startup_script(context, volume, bundle.get(), bundle_name, executable_name))
      return fail(*failure);
  } else if (inject_mode == 1) {
    // The button names the copy inside the volume, whose path begins with the mount point.
    if (!inject_app_into_utilities(context, mount_point, volume.shown(target), error)) {
      scope.fail("inject utilities");
      return false;
    }
  }

  if (StepResult failure = write_labels(context, volume)) return fail(*failure);
  if (!copy_icons(context, volume, bundle.get(), error)) {
    scope.fail("copy icons");
    return false;
  }
  if (const int err = volume.write_out(); err != 0) {
    log_file_failure(context, "/", err);
    return fail({"write volume", "Failed to write to the volume."});
  }
  return true;
}
