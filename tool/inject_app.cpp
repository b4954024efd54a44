#include "tool/inject_app.h"

#include <sys/stat.h>

#include <memory>
#include <optional>

#include "foundation/file_io.h"
#include "foundation/format.h"
#include "foundation/path_string.h"
#include "fs/item.h"
#include "fs/item_copy.h"
#include "fs/item_iterator.h"
#include "fs/item_removal.h"
#include "platform/bounded_file.h"
#include "platform/bundle.h"
#include "platform/file_manager.h"
#include "tool/disk_labels.h"
#include "tool/startup_script.h"
#include "tool/tool_error.h"
#include "tool/utilities_list.h"
#include "tool/volume_files.h"
#include "tool/volume_icon.h"

namespace {

using korvane::u8string;
using korvane::path_string::join;

constexpr auto posix = korvane::path_style::posix;
// A start-up script is a few kilobytes; far larger is not one.
constexpr size_t max_script_size = 4 << 20;
// Everything about the bundle; a device or pipe inside it must not stop the injection.
constexpr KV::FS::CopyOptions copy_everything = KV::FS::CopyOption::data | KV::FS::CopyOption::dates |
                                               KV::FS::CopyOption::status | KV::FS::CopyOption::attributes |
                                               KV::FS::CopyOption::pass_over_special_files |
                                               KV::FS::CopyOption::recursive;

const u8string installer_prefix("Install OS X");

// How a step failed: the reason for the step log and the message for the user.
struct StepFailure {
  std::string reason;
  std::string message;
};
// Nothing when the step succeeded.
using StepResult = std::optional<StepFailure>;

// Removes an item that stands in the way of the application; a failure is only logged.
void remove_in_the_way(LogContext* context, const KV::FS::Item& item) {
  if (!KV::FS::remove(item, nullptr, nullptr)) LogContext::print(context, 2, "Can't remove %s", item->path().c_str());
}

// The first root entry, in listing order, named "Install OS X….app".
KV::FS::Item first_installer(const u8string& mount_point) {
  for (const KV::FS::Item& child : KV::FS::list_children(KV::FS::make_item(mount_point, false), 0)) {
    const auto& path = child->path();
    const u8string name = path.filename().string();
    if (name.compare(0, installer_prefix.length(), installer_prefix, 0) == 0 && path.extension() == u8string("app"))
      return child;
  }
  return nullptr;
}

// Puts the application bundle at `target`, replacing an earlier copy.
StepResult copy_app(const u8string& app, const u8string& target, KV::ErrorSlot error) {
  KV::FS::Item target_item = KV::FS::make_item(target, false);
  if (target_item->exists() && !KV::FS::remove(target_item, nullptr, error))
    return StepFailure{"can't remove existing", "Can't remove existing app."};
  std::shared_ptr<KV::Error> copy_error;
  if (KV::FS::Copy(KV::FS::make_item(app, false), target_item, copy_everything, &copy_error) == 0) return {};
  const char* message = copy_error ? copy_error->message.c_str() : "";
  const long code = copy_error ? static_cast<long>(copy_error->code) : 0L;
  return StepFailure{format_str("can't copy app: %s (%ld)", message, code),
                     format_str("Can't copy app: %s (%ld).", message, code)};
}

// The graphics framework that the application needs, from the tool's own resources, unless the
// volume has one.
StepResult copy_framework(const u8string& mount) {
  const StepFailure failure{"app dependencies", "Can't copy app dependencies."};
  const std::string framework = platform::bundle::resource_path("AGL", "framework");
  if (framework.empty()) return failure;
  const u8string target = join(mount, "System/Library/Frameworks", korvane::path_string::last_component(framework, posix));
  struct stat status;
  if (lstat(target.c_str(), &status) == 0) return {};
  if (platform::file_manager::copy_item(framework, target.str()) != 0) return failure;
  return {};
}

// The language the application is started in: Japanese or French when the bundle has that
// localisation, else the system's.
std::string language_arguments(LogContext* context, const u8string& app) {
  const u8string resources = join(app, "Contents", "Resources");
  if (path_exists(join(resources, "Japanese.lproj").str()) || path_exists(join(resources, "ja.lproj").str())) {
    LogContext::print(context, 3, "japanese localization detected");
    return " -AppleLanguages \"(ja)\"";
  }
  if (path_exists(join(resources, "fr.lproj").str())) {
    LogContext::print(context, 3, "french localization detected");
    return " -AppleLanguages \"(fr)\"";
  }
  return std::string();
}

// Makes the installer's start-up script start the application and then restart.
StepResult patch_startup_script(LogContext* context, const u8string& mount, const u8string& app,
                                const std::string& bundle_name, const std::string& executable_name) {
  const u8string script_path = join(mount, "etc", "rc.install");
  std::string script;
  KV::read_file_contents(script_path, script, nullptr, max_script_size);
  size_t position = 0;
  ScriptError script_error = find_startup_insertion(script, position);
  std::optional<std::string> command;
  if (script_error == ScriptError::none) {
    command = startup_command(bundle_name, executable_name, language_arguments(context, app));
    if (!command) script_error = ScriptError::unquotable_name;
  }
  if (script_error != ScriptError::none)
    return StepFailure{format_str("script error %d", static_cast<int>(script_error)), "Script error."};
  script.insert(position, *command);
  // Replaced in one step: a volume that fills up must not leave the recovery system with half a
  // start-up script.
  if (!platform::write_file_atomically(script_path.str(), script))
    return StepFailure{"update script", "Failed to write updated script."};
  return {};
}

// The boot picker's labels in place of the volume's name icon.
StepResult write_labels(const u8string& mount) {
  const u8string core_services = join(mount, "System", "Library", "CoreServices");
  if (!remove_file_if_present(join(core_services, "Volume Name Icon").str()))
    return StepFailure{"write labels", "Failed to remove old volume icon."};
  if (!KV::write_file_contents(disk_label.data(), disk_label.size(), join(core_services, ".disk_label")) ||
      !KV::write_file_contents(disk_label_2x.data(), disk_label_2x.size(), join(core_services, ".disk_label_2x")))
    return StepFailure{"write labels", "Failed to write disk label."};
  return {};
}

}  // namespace

bool inject_app(LogContext* context, const std::string& mount_point, const std::string& app_path, int inject_mode,
                KV::ErrorSlot error) {
  LogScope scope(context, "inject");
  auto fail = [&](const StepFailure& failure) {
    set_error(error, ToolError::injection_failed, "%s", failure.message.c_str());
    scope.fail("%s", failure.reason.c_str());
    return false;
  };

  LogContext::print(context, 3, "mountpoint: %s", mount_point.c_str());
  LogContext::print(context, 3, "app: %s", app_path.c_str());
  if (!is_directory(mount_point) || !is_directory(app_path))
    return fail({"invalid mount or app", "Invalid mountpoint or app."});
  const u8string mount(mount_point);
  const u8string app(app_path);
  const std::string bundle_name = korvane::path_string::last_component(app.str(), posix);
  const std::string executable_name = korvane::path_string::filename(app.str(), false, posix);

  if (inject_mode == 0) {
    KV::FS::Item browser = KV::FS::make_item(join(mount, "Applications", "Safari.app"), false);
    if (browser->exists()) remove_in_the_way(context, browser);
  }
  if (KV::FS::Item installer = first_installer(mount)) remove_in_the_way(context, installer);

  const u8string target = join(mount, "Applications", bundle_name);
  if (StepResult failure = copy_app(app, target, error)) return fail(*failure);
  if (StepResult failure = copy_framework(mount)) return fail(*failure);

  if (inject_mode == 0) {
    if (StepResult failure = patch_startup_script(context, mount, app, bundle_name, executable_name))
      return fail(*failure);
  } else if (inject_mode == 1) {
    // The button names the copy inside the volume, whose path begins with the mount point.
    if (!inject_app_into_utilities(context, mount.str(), target.str(), error)) {
      scope.fail("inject utilities");
      return false;
    }
  }

  if (StepResult failure = write_labels(mount)) return fail(*failure);
  if (!copy_icons(context, mount, app, error)) {
    scope.fail("copy icons");
    return false;
  }
  return true;
}
