// Folder trees that stand for a mounted recovery volume and for the application bundle that is
// injected into it, with the files that the injection reads, removes and rewrites. Their content
// is ours; only the names and the keys are the ones the recovery system uses.
#pragma once

#include <string>
#include <vector>

#include "tests/support/plist_files.h"

namespace qmtest {

// The installer start-up script of the fixture volume ("etc/rc.install"): set-up lines, then
// the wait for the installer, whose fourth line back is empty.
extern const char* const recovery_startup_script;

// The "Buttons" of the fixture's Utilities lists, and the list with its other top-level keys.
extern const char* const utilities_buttons_json;
std::string utilities_list_json(const std::string& buttons_json = utilities_buttons_json);

struct RecoveryVolumeLayout {
  bool macos_utilities = true;  // "macOS Utilities.app" with its list
  bool osx_utilities = true;    // "OS X Utilities.app" with its list
  PlistFormat list_format = PlistFormat::xml;
  std::string list_json = utilities_list_json();
  std::string startup_script = recovery_startup_script;  // empty: no "etc/rc.install"
};

// Lays out at `root` (an existing folder): "etc/rc.install"; under "System/Installation/CDIS"
// the Utilities applications with "Contents/Resources/Utilities.plist"; "Applications/Safari.app";
// at the root "Install OS X Tamberlin.app", "Install OS X Corvell Ridge.app" (created in that order)
// and the folder "Install OS X Notes"; "System/Library/CoreServices" with "Volume Name Icon" and
// an older ".disk_label"; "System/Library/Frameworks".
void make_recovery_volume(const std::string& root, const RecoveryVolumeLayout& layout = {});

// The path of the Utilities list inside the named Utilities application ("macOS Utilities").
std::string utilities_list_path(const std::string& root, const std::string& utilities_app);

struct AppBundleLayout {
  std::string icon_key = "CFBundleIconFile";  // the Info.plist key of the icon entry
  std::string icon_entry = "AppIcon";         // its value
  std::string icon_file = "AppIcon.icns";     // the file in "Contents/Resources"; empty: none
  std::vector<std::string> languages = {"en.lproj", "fr.lproj"};
  std::string info_plist_json = "";           // the whole Info.plist instead, when not empty
};

// An application bundle at `path`, named after its folder: "Contents/Info.plist",
// "Contents/MacOS/<name>", "Contents/Resources" with the icon file and the language folders.
void make_app_bundle(const std::string& path, const AppBundleLayout& layout = {});

// The bytes of the fixture's icon file called `name`: an icon header and enough data to need
// more than one piece of 4096 bytes, different for every name.
std::string icon_bytes(const std::string& name);

// Creates the folder and its missing parents; fails the test on error.
void make_folders(const std::string& path);

}  // namespace qmtest
