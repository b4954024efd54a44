/*
 * Builds on disk the folder trees that tests use as a recovery volume and as an application
 * bundle. make_recovery_volume and make_app_bundle both create folders through make_folders first
 * and then fill them with write_file and write_plist, while the layout structs decide which
 * optional parts appear. Property lists are put together as JSON text here and handed to
 * write_plist together with the wanted format. No state is kept between calls, so each tree
 * depends only on its path and layout.
 */
#include "tests/support/recovery_volume.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace qmtest {

const char* const recovery_startup_script =
    "#!/bin/sh\n"
    "# Start-up of the installer environment.\n"
    "\n"
    "PATH=/bin:/sbin:/usr/bin:/usr/sbin\n"
    "export PATH\n"
    "\n"
    "if [ -x /usr/libexec/prepare_installer ]; then\n"
    "\t/usr/libexec/prepare_installer --quiet\n"
    "fi\n"
    "\n"
    "export LANG=en_US.UTF-8\n"
    "/usr/libexec/start_installer &\n"
    "\n"
    "while [ ! -f /var/run/installer.done ]; do\n"
    "\tsleep 1\n"
    "done\n"
    "\n"
    "/sbin/reboot\n";

const char* const utilities_buttons_json = R"([
  {"BundlePath": "/Applications/Utilities/Backup Restore.app",
   "Path": "/Applications/Utilities/Backup Restore.app/Contents/MacOS/Backup Restore",
   "DescriptionKey": "Restore files from a backup.", "TitleKey": "Backup Restore"},
  {"BundlePath": "/Install System.app", "Path": "/Install System.app/Contents/MacOS/Install System",
   "DescriptionKey": "Install the system again.", "TitleKey": "Install System"}
])";

// The buttons are spliced in as they stand, so the argument must be a complete JSON value: "[]"
// gives an empty "Buttons" array, while an empty string would leave the key without a value.
std::string utilities_list_json(const std::string& buttons_json) {
  return R"({"Version": 3, "Buttons": )" + buttons_json +
         R"(, "WindowTitleKey": "Utilities", "Layout": {"Columns": 1, "IconSize": 32}})";
}

// A folder that already exists is no error, so callers may name overlapping paths in any order.
// The assertion returns from this function only; the caller goes on, with the test already marked
// as failed.
void make_folders(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  ASSERT_FALSE(ec) << "cannot create " << path << ": " << ec.message();
}

std::string utilities_list_path(const std::string& root, const std::string& utilities_app) {
  return root + "/System/Installation/CDIS/" + utilities_app + ".app/Contents/Resources/Utilities.plist";
}

void make_recovery_volume(const std::string& root, const RecoveryVolumeLayout& layout) {
  make_folders(root + "/etc");
  if (!layout.startup_script.empty()) write_file(root + "/etc/rc.install", layout.startup_script);
  for (const char* app : {"macOS Utilities", "OS X Utilities"}) {
    // The conversion to std::string makes this a comparison of text; two const char pointers would
    // be compared by address.
    bool wanted = std::string(app) == "macOS Utilities" ? layout.macos_utilities : layout.osx_utilities;
    if (!wanted) continue;
    std::string list = utilities_list_path(root, app);
    // Creating "Contents/Resources" creates "Contents" as well, which the Info.plist written next
    // needs.
    make_folders(std::filesystem::path(list).parent_path());
    write_file(root + "/System/Installation/CDIS/" + app + ".app/Contents/Info.plist", "<plist/>\n");
    write_plist(list, layout.list_json, layout.list_format);
  }
  make_folders(root + "/Applications/Safari.app/Contents/MacOS");
  write_file(root + "/Applications/Safari.app/Contents/MacOS/Safari", "browser\n");
  for (const char* installer : {"Install OS X Tamberlin.app", "Install OS X Corvell Ridge.app"}) {
    make_folders(root + "/" + installer + "/Contents");
    write_file(root + "/" + installer + "/Contents/Info.plist", "<plist/>\n");
  }
  // Begins like the two installers above but has no ".app" ending and stays empty, so a search by
  // the beginning of the name alone would find it too.
  make_folders(root + "/Install OS X Notes");
  make_folders(root + "/System/Library/CoreServices");
  make_folders(root + "/System/Library/Frameworks");
  write_file(root + "/System/Library/CoreServices/Volume Name Icon", "old name icon\n");
  write_file(root + "/System/Library/CoreServices/.disk_label", "old label\n");
}

// After eight leading bytes, byte i is a letter of the name XORed with the low eight bits of i:
// for "AppIcon.icns" (12 letters), i = 13 takes letter 1, 'p' (0x70), and gives 0x7D. The name
// must not be empty, since its length is the divisor. At 9000 bytes the data spans two pieces of
// 4096 and 808 bytes more.
std::string icon_bytes(const std::string& name) {
  std::string data = "icns";
  // The count constructor appends four real zero bytes; a literal of zeros would end at its first
  // one and append nothing.
  data += std::string(4, '\0');
  for (size_t i = 0; data.size() < 9000; ++i) data += static_cast<char>(name[i % name.size()] ^ (i & 0xFF));
  return data;
}

void make_app_bundle(const std::string& path, const AppBundleLayout& layout) {
  // For "/x/Demo.app" the bundle is "Demo.app" and the name "Demo". The path must not end in a
  // slash, because filename() would then be empty.
  const std::string bundle = std::filesystem::path(path).filename();
  const std::string name = std::filesystem::path(bundle).stem();
  make_folders(path + "/Contents/MacOS");
  make_folders(path + "/Contents/Resources");
  write_file(path + "/Contents/MacOS/" + name, "#!/bin/sh\necho " + name + "\n");
  std::filesystem::permissions(path + "/Contents/MacOS/" + name, std::filesystem::perms(0755));
  if (!layout.icon_file.empty()) write_file(path + "/Contents/Resources/" + layout.icon_file, icon_bytes(layout.icon_file));
  for (const std::string& language : layout.languages) {
    make_folders(path + "/Contents/Resources/" + language);
    write_file(path + "/Contents/Resources/" + language + "/Localizable.strings", "\"Open\" = \"Open\";\n");
  }
  // A non-empty info_plist_json replaces the whole list, so icon_key and icon_entry have no effect
  // then; the icon file is still written.
  std::string info = layout.info_plist_json;
  if (info.empty()) {
    info = R"({"CFBundleName": )" + json_quote(name) + R"(, "CFBundleExecutable": )" + json_quote(name) +
           R"(, "CFBundleIdentifier": "com.example.recovery-app")";
    // The key and the file are chosen separately, so a bundle can name an icon that it lacks or
    // hold one that it does not name.
    if (!layout.icon_key.empty()) info += ", " + json_quote(layout.icon_key) + ": " + json_quote(layout.icon_entry);
    info += "}";
  }
  write_plist(path + "/Contents/Info.plist", info, PlistFormat::xml);
}

}  // namespace qmtest
