// The cases of the application injection, run on any folder that stands for a mounted recovery
// volume: the unit tier runs them in a temporary folder, the device tier on tmpfs and on ext4.
// Each case lays out a fresh volume and application, runs the injection and checks the files it
// leaves.
#pragma once

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bundle.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/plist_files.h"
#include "tests/support/python.h"
#include "tests/support/recovery_volume.h"
#include "tests/support/temp_dir.h"
#include "tests/support/step_log_file.h"
#include "tool/disk_labels.h"
#include "tool/inject_app.h"

namespace injecttest {

namespace fs = std::filesystem;

// Where the system keeps the file-manager information on the file systems the tests use.
inline const char* const kFinderInfo = "user.com.apple.FinderInfo";

using qmtest::path_exists;

// One line per entry below `root`, sorted: its relative path, its type and mode, and the target
// of a link or the content of a file.
inline std::vector<std::string> describe_tree(const std::string& root) {
  std::vector<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat status;
    lstat(entry.path().c_str(), &status);
    std::string line = fs::relative(entry.path(), root).string() + " " + std::to_string(status.st_mode);
    if (S_ISLNK(status.st_mode)) line += " -> " + fs::read_symlink(entry.path()).string();
    if (S_ISREG(status.st_mode)) line += " " + qmtest::read_file(entry.path());
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The root entries in the order the file system lists them, as Python's os.listdir (readdir)
// gives it.
inline std::vector<std::string> listing_order(const std::string& folder) {
  std::vector<std::string> names;
  std::string out = qmtest::python("import os, sys; print('\\n'.join(os.listdir(sys.stdin.read())))", folder);
  for (size_t start = 0, end; start < out.size(); start = end + 1) {
    end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    if (end > start) names.push_back(out.substr(start, end - start));
  }
  return names;
}

// The file-manager information of `path` (in the "osx." namespace on an HFS+ volume): empty when
// there is none.
inline std::string finder_info(const std::string& path) {
  char value[64];
  ssize_t n = lgetxattr(path.c_str(), kFinderInfo, value, sizeof value);
  if (n < 0) n = lgetxattr(path.c_str(), "osx.com.apple.FinderInfo", value, sizeof value);
  return n < 0 ? std::string() : std::string(value, static_cast<size_t>(n));
}

inline std::string startup_lines(const std::string& quoted_bundle, const std::string& quoted_executable,
                                 const std::string& languages) {
  return "\"/Applications/" + quoted_bundle + "/Contents/MacOS/" + quoted_executable + "\"" + languages +
         "\n/sbin/reboot\n\n";
}

// The fixture's start-up script with `lines` where they belong: in front of the newline that
// ends the empty line before "export LANG", the fourth line before the wait.
inline std::string patched_script(const std::string& lines) {
  std::string script = qmtest::recovery_startup_script;
  script.insert(script.find("\nexport LANG"), lines);
  return script;
}

inline const char* const kFrench = " -AppleLanguages \"(fr)\"";
inline const char* const kJapanese = " -AppleLanguages \"(ja)\"";

// What a case left: the paths it worked on and what was there before.
struct Outcome {
  std::string root;
  std::string app;  // the application bundle given to the injection
  std::string bundle_name;
  std::vector<std::string> root_before;  // root entries in listing order
  std::string script_before;
  std::string list_before;  // the macOS Utilities list
  int runs = 1;
  // The volume's server keeps the file-manager information until the unmount (guestmount).
  bool finder_info_deferred = false;
  std::shared_ptr<KV::Error> error;
  std::vector<std::string> log;

  std::string copy() const { return root + "/Applications/" + bundle_name; }
  std::string core_services() const { return root + "/System/Library/CoreServices"; }
  std::string script() const { return qmtest::read_file(root + "/etc/rc.install"); }
  std::string list_path() const { return qmtest::utilities_list_path(root, "macOS Utilities"); }
};

struct InjectCase {
  const char* name;
  int mode = 0;
  qmtest::AppBundleLayout app = {};
  std::string bundle_name = "Ondavia.app";
  std::string mount_suffix = "";  // appended to the volume's root to form the mount point given
  std::function<void(const std::string& root, const std::string& app)> prepare = nullptr;
  int runs = 1;
  // Failure expected: the message, its code and the inject scope's last reason; null for success.
  const char* message = nullptr;
  int64_t code = 9;
  const char* reason = nullptr;
  // Checks of the case's own; success cases also get the checks of expect_injected.
  std::function<void(const Outcome&)> check = nullptr;
};

// What every successful injection leaves, whatever the mode.
inline void expect_injected(const Outcome& o) {
  EXPECT_EQ(describe_tree(o.copy()), describe_tree(o.app)) << "the application is copied whole";
  const std::string framework = o.root + "/System/Library/Frameworks/AGL.framework";
  const std::string resource = platform::bundle::resource_path("AGL", "framework");
  ASSERT_FALSE(resource.empty()) << "the tool's framework resource";
  if (!path_exists(framework + "/mine")) {
    EXPECT_EQ(describe_tree(framework), describe_tree(resource)) << "the framework is copied as it stands";
  }

  const std::string label = qmtest::read_file(o.core_services() + "/.disk_label");
  const std::string label_2x = qmtest::read_file(o.core_services() + "/.disk_label_2x");
  EXPECT_EQ(label.size(), 725u);
  EXPECT_EQ(label_2x.size(), 2909u);
  EXPECT_EQ(label.substr(0, 5), std::string("\x01\x00\x3c\x00\x0c", 5));
  EXPECT_EQ(label_2x.substr(0, 5), std::string("\x01\x00\x79\x00\x18", 5));
  EXPECT_EQ(label, std::string(disk_label.begin(), disk_label.end()));
  EXPECT_EQ(label_2x, std::string(disk_label_2x.begin(), disk_label_2x.end()));
  EXPECT_FALSE(path_exists(o.core_services() + "/Volume Name Icon"));

  if (!o.finder_info_deferred) {
    const std::string info = finder_info(o.root);
    ASSERT_EQ(info.size(), 32u);
    EXPECT_TRUE(info[8] & 0x04) << "the custom-icon flag";
  }

  // Each run removes the first installer in listing order; the folder without ".app" stays.
  int removed = 0;
  for (const std::string& name : o.root_before) {
    if (name.rfind("Install OS X", 0) != 0 || name.size() < 4 || name.substr(name.size() - 4) != ".app") continue;
    EXPECT_EQ(path_exists(o.root + "/" + name), removed == o.runs) << name;
    if (removed < o.runs) ++removed;
  }
  EXPECT_TRUE(path_exists(o.root + "/Install OS X Notes"));
}

inline void expect_script_hook(const Outcome& o, const std::string& languages) {
  const std::string executable = fs::path(o.bundle_name).stem();
  EXPECT_EQ(o.script(), patched_script(startup_lines(o.bundle_name, executable, languages)));
  EXPECT_FALSE(path_exists(o.root + "/Applications/Safari.app"));
  EXPECT_EQ(qmtest::read_file(o.list_path()), o.list_before) << "the Utilities list is not touched";
}

inline void expect_no_hook(const Outcome& o) {
  EXPECT_EQ(o.script(), o.script_before);
  EXPECT_TRUE(path_exists(o.root + "/Applications/Safari.app/Contents/MacOS/Safari"));
}

inline void expect_icon(const Outcome& o, const std::string& icon_file) {
  EXPECT_EQ(qmtest::read_file(o.root + "/.VolumeIcon.icns"), qmtest::icon_bytes(icon_file));
}

// The bytes of a file outside the application bundle that no injection may copy.
inline const char* const kOutsideBytes = "a file outside the bundle, readable by root only";

inline void plant_outside_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  qmtest::write_file(path, kOutsideBytes);
  fs::permissions(path, fs::perms::owner_read);
}

// An icon refused before the old volume icon was touched: none is there, and no file of the
// volume holds the outside file's bytes.
inline void expect_no_volume_icon(const Outcome& o) {
  EXPECT_EQ(o.log[o.log.size() - 2], "[E]       failed: no app icon");
  EXPECT_FALSE(path_exists(o.root + "/.VolumeIcon.icns"));
  for (const auto& entry : fs::recursive_directory_iterator(o.root)) {
    if (entry.is_regular_file() && !entry.is_symlink()) {
      EXPECT_EQ(qmtest::read_file(entry.path()).find(kOutsideBytes), std::string::npos) << entry.path();
    }
  }
}

// Lays out the volume and the application in `volume_root` and `app_folder` (both existing and
// empty) for the case, and notes what was there before.
inline Outcome lay_out(const InjectCase& c, const std::string& volume_root, const std::string& app_folder) {
  Outcome o;
  o.root = volume_root;
  o.bundle_name = c.bundle_name;
  o.runs = c.runs;
  o.app = app_folder + "/" + c.bundle_name;
  qmtest::make_recovery_volume(o.root);
  qmtest::make_app_bundle(o.app, c.app);
  if (c.prepare) c.prepare(o.root, o.app);
  o.root_before = listing_order(o.root);
  // Only regular files are read: a pipe would keep the test waiting.
  o.script_before = fs::is_regular_file(o.root + "/etc/rc.install") ? o.script() : "";
  o.list_before = fs::is_regular_file(o.list_path()) ? qmtest::read_file(o.list_path()) : "";
  return o;
}

// Lays out the volume and the application in `volume_root` and `app_folder` (both existing and
// empty), runs the case and checks it.
inline void run_case(const InjectCase& c, const std::string& volume_root, const std::string& app_folder) {
  SCOPED_TRACE(c.name);
  Outcome o = lay_out(c, volume_root, app_folder);
  if (::testing::Test::HasFatalFailure()) return;

  qmtest::StepLogFile log;
  bool ok = false;
  for (int run = 0; run < c.runs; ++run) {
    o.error = nullptr;
    ok = inject_app(log.context(), o.root + c.mount_suffix, o.app, c.mode, &o.error);
  }
  o.log = log.lines();
  ASSERT_FALSE(o.log.empty());
  EXPECT_EQ(o.log.front(), "[I] inject started");
  if (c.message == nullptr) {
    EXPECT_TRUE(ok);
    EXPECT_EQ(o.error, nullptr) << o.error->message.str();
    EXPECT_EQ(o.log.back(), "[I]   completed");
    expect_injected(o);
  } else {
    EXPECT_FALSE(ok);
    ASSERT_NE(o.error, nullptr);
    EXPECT_EQ(o.error->domain, "KV::OSXQuillmore");
    EXPECT_EQ(o.error->code, c.code);
    // Messages and reasons that carry a system's text are checked up to it.
    EXPECT_EQ(o.error->message.str().substr(0, std::string(c.message).size()), c.message);
    const std::string reason = std::string("[E]   failed: ") + c.reason;
    EXPECT_EQ(o.log.back().substr(0, reason.size()), reason);
  }
  if (c.check) c.check(o);
}

// Runs a case of volume_confinement_cases as a user runs it: the built tool's "inject" (mode 0),
// or its "inject_app_into_utilities" (mode 1: the list step alone), ended by force after a minute.
// The command must end within a few seconds with the case's status and ERROR line.
inline void run_case_by_command(const InjectCase& c, const std::string& volume_root, const std::string& app_folder,
                                bool finder_info_deferred = false) {
  SCOPED_TRACE(c.name);
  Outcome o = lay_out(c, volume_root, app_folder);
  o.finder_info_deferred = finder_info_deferred;
  if (::testing::Test::HasFatalFailure()) return;
  std::vector<std::string> argv = {"timeout", "-s", "KILL", "60", qmtest::bin_dir() + "/quillmore"};
  if (c.mode == 1) {
    argv.insert(argv.end(), {"inject_app_into_utilities", "--mountPoint", o.root});
  } else {
    argv.insert(argv.end(), {"inject", "--app", o.app, o.root});
  }
  qmtest::CommandResult r;
  for (int run = 0; run < c.runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    r = qmtest::run(argv);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "a command that waited";
  }
  if (c.message == nullptr) {
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    if (c.mode == 0) expect_injected(o);
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR," + std::to_string(c.code) + "," + c.message + "\n");
  }
  if (c.check) c.check(o);
}

// Writes the file-manager information of `path`.
inline void set_finder_info(const std::string& path, const std::string& value) {
  ASSERT_EQ(lsetxattr(path.c_str(), kFinderInfo, value.data(), value.size(), 0), 0) << strerror(errno);
}

// A folder outside the volume, beside the application, that links on the volume name: after the
// injection it must be byte for byte as before (every entry's type, mode and content).
class HostFolder {
 public:
  static std::string path_beside(const std::string& app) { return fs::path(app).parent_path().string() + "/host"; }
  // Lays the folder out beside `app`: a file "secret", a folder "folder" with a file, and an
  // "etc" with a start-up script of its own; notes what it holds.
  void make(const std::string& app) const {
    const std::string host = path_beside(app);
    qmtest::make_folders(host + "/folder");
    qmtest::make_folders(host + "/etc");
    qmtest::write_file(host + "/secret", "the host's own bytes");
    qmtest::write_file(host + "/folder/keep", "kept");
    qmtest::write_file(host + "/etc/rc.install", qmtest::recovery_startup_script);
    *before_ = describe_tree(host);
  }
  void expect_untouched(const Outcome& o) const {
    EXPECT_EQ(describe_tree(path_beside(o.app)), *before_) << "the folder outside the volume";
  }

 private:
  std::shared_ptr<std::vector<std::string>> before_ = std::make_shared<std::vector<std::string>>();
};

// Replaces whatever is at `path` with a symbolic link to `target`.
inline void link_in_place(const std::string& target, const std::string& path) {
  fs::remove_all(path);
  fs::create_symlink(target, path);
}

// Replaces whatever is at `path` with a named pipe.
inline void pipe_in_place(const std::string& path) {
  fs::remove_all(path);
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << strerror(errno);
}

// Moves the folder `name` of the root into "private" and leaves a relative link in its place, as
// a real recovery system has its "etc", "tmp" and "var".
inline void move_into_private(const std::string& root, const std::string& name) {
  qmtest::make_folders(root + "/private");
  if (path_exists(root + "/" + name)) {
    fs::rename(root + "/" + name, root + "/private/" + name);
  } else {
    qmtest::make_folders(root + "/private/" + name);
  }
  fs::create_symlink("private/" + name, root + "/" + name);
}

// Links and pipes on the volume and in the bundle: links are followed as the recovery system
// follows them when it boots (an absolute one from the volume's root) and lead nowhere else; a
// pipe, a socket or a device node is never opened. Each case ends as the step ends for a file
// inside the volume.
inline std::vector<InjectCase> volume_confinement_cases() {
  const HostFolder label_host, icon_host, icon_in_folder_host, apps_host, etc_host, old_copy_host;
  const std::string core = "/System/Library/CoreServices";
  return {
      {.name = "the label is an absolute link to a file outside the volume",
       .prepare = [=](const std::string& root,
                      const std::string& app) {
         label_host.make(app);
         link_in_place(HostFolder::path_beside(app) + "/secret", root + core + "/.disk_label");
       },
       .message = "Failed to write disk label.",
       .reason = "write labels",
       .check = [=](const Outcome& o) { label_host.expect_untouched(o); }},
      {.name = "the volume icon is a link to a folder outside the volume",
       .prepare = [=](const std::string& root,
                      const std::string& app) {
         icon_host.make(app);
         link_in_place(HostFolder::path_beside(app) + "/folder", root + "/.VolumeIcon.icns");
       },
       .check =
           [=](const Outcome& o) {
             icon_host.expect_untouched(o);
             EXPECT_FALSE(fs::is_symlink(o.root + "/.VolumeIcon.icns"));
             expect_icon(o, "AppIcon.icns");
           }},
      {.name = "the volume icon is a folder holding a link named as the icon to a file outside",
       .prepare = [=](const std::string& root,
                      const std::string& app) {
         icon_in_folder_host.make(app);
         qmtest::make_folders(root + "/.VolumeIcon.icns");
         fs::create_symlink(HostFolder::path_beside(app) + "/secret", root + "/.VolumeIcon.icns/AppIcon.icns");
       },
       .message = "Failed to write new icon.",
       .reason = "copy icons",
       .check = [=](const Outcome& o) { icon_in_folder_host.expect_untouched(o); }},
      {.name = "Applications is an absolute link to a folder outside the volume",
       .prepare = [=](const std::string& root,
                      const std::string& app) {
         apps_host.make(app);
         link_in_place(HostFolder::path_beside(app) + "/folder", root + "/Applications");
       },
       .message = "Can't copy app: An item could not be copied due to a system error. (2).",
       .reason = "can't copy app: ",
       .check = [=](const Outcome& o) { apps_host.expect_untouched(o); }},
      {.name = "etc is an absolute link to a folder outside the volume",
       .prepare = [=](const std::string& root,
                      const std::string& app) {
         etc_host.make(app);
         link_in_place(HostFolder::path_beside(app) + "/etc", root + "/etc");
       },
       .message = "Script error.",
       .reason = "script error 1",
       .check = [=](const Outcome& o) { etc_host.expect_untouched(o); }},
      {.name = "the old copy of the application is a link to a folder outside the volume",
       .prepare = [=](const std::string& root,
                      const std::string& app) {
         old_copy_host.make(app);
         fs::create_symlink(HostFolder::path_beside(app) + "/folder", root + "/Applications/Ondavia.app");
       },
       .check =
           [=](const Outcome& o) {
             old_copy_host.expect_untouched(o);
             EXPECT_FALSE(fs::is_symlink(o.copy()));
           }},
      {.name = "a real recovery system's relative links: etc, tmp and var in private",
       .prepare =
           [](const std::string& root, const std::string&) {
             for (const char* name : {"etc", "tmp", "var"}) move_into_private(root, name);
           },
       .check =
           [](const Outcome& o) {
             EXPECT_TRUE(fs::is_symlink(o.root + "/etc"));
             EXPECT_EQ(qmtest::read_file(o.root + "/private/etc/rc.install"),
                       patched_script(startup_lines("Ondavia.app", "Ondavia", kFrench)));
             expect_script_hook(o, kFrench);
           }},
      {.name = "a pipe as the application's Info.plist",
       .prepare = [](const std::string&, const std::string& app) { pipe_in_place(app + "/Contents/Info.plist"); },
       .message = "Failed to read app plist.",
       .reason = "copy icons"},
      {.name = "a pipe as the application's icon",
       .prepare = [](const std::string&,
                     const std::string& app) { pipe_in_place(app + "/Contents/Resources/AppIcon.icns"); },
       .message = "Failed to find app plist icon file.",
       .reason = "copy icons"},
      {.name = "a pipe named as the icon in a folder in the volume icon's place",
       .prepare = [](const std::string& root,
                     const std::string&) {
         qmtest::make_folders(root + "/.VolumeIcon.icns");
         pipe_in_place(root + "/.VolumeIcon.icns/AppIcon.icns");
       },
       .message = "Failed to write new icon.",
       .reason = "copy icons"},
      {.name = "a pipe as the start-up script",
       .prepare = [](const std::string& root, const std::string&) { pipe_in_place(root + "/etc/rc.install"); },
       .message = "Script error.",
       .reason = "script error 1"},
      {.name = "a pipe as the Utilities list",
       .mode = 1,
       .prepare = [](const std::string& root,
                     const std::string&) { pipe_in_place(qmtest::utilities_list_path(root, "macOS Utilities")); },
       .message = "Failed to inject app.",
       .code = 12,
       .reason = "inject utilities"},
      {.name = "a pipe as the label",
       .prepare = [=](const std::string& root, const std::string&) { pipe_in_place(root + core + "/.disk_label"); },
       .message = "Failed to write disk label.",
       .reason = "write labels"},
      {.name = "a pipe as the volume icon is removed like any file there",
       .prepare = [](const std::string& root, const std::string&) { pipe_in_place(root + "/.VolumeIcon.icns"); },
       .check = [](const Outcome& o) { expect_icon(o, "AppIcon.icns"); }},
      {.name = "names that are not UTF-8 in an earlier copy are removed with it",
       .prepare = [](const std::string&,
                     const std::string& app) { qmtest::write_file(app + "/Contents/Resources/caf\xe9.txt", "latin-1"); },
       .runs = 2},
  };
}

inline std::vector<InjectCase> inject_cases() {
  const std::string pattern32 = [] {
    std::string bytes;
    for (int i = 0; i < 32; ++i) bytes += static_cast<char>(0xA0 + i);
    return bytes;
  }();
  std::vector<InjectCase> cases = {
      {.name = "mode 0: the start-up script starts the application; the browser and the first installer go",
       .check = [](const Outcome& o) {
         expect_script_hook(o, kFrench);
         expect_icon(o, "AppIcon.icns");
         EXPECT_EQ(o.log[1], "[I]   mountpoint: " + o.root);
         EXPECT_EQ(o.log[2], "[I]   app: " + o.app);
       }},
      {.name = "mode 1: the Utilities list names the copy; the browser and the script stay",
       .mode = 1,
       .check = [](const Outcome& o) {
         expect_no_hook(o);
         qmtest::PlistContent list = qmtest::read_plist(o.list_path());
         EXPECT_NE(list.json.find(R"("BundlePath":"/Applications/Ondavia.app")"), std::string::npos) << list.json;
         EXPECT_NE(list.json.find(R"("Path":"/Applications/Ondavia.app/Contents/MacOS/Ondavia")"), std::string::npos);
         EXPECT_EQ(qmtest::read_file(fs::path(o.list_path()).replace_filename("Utilities Copy.plist")), o.list_before);
       }},
      {.name = "another mode: no start-up hook at all",
       .mode = 2,
       .check = [](const Outcome& o) {
         expect_no_hook(o);
         EXPECT_EQ(qmtest::read_file(o.list_path()), o.list_before);
       }},
      {.name = "Japanese and French folders: Japanese",
       .app = {.languages = {"fr.lproj", "ja.lproj"}},
       .check = [](const Outcome& o) { expect_script_hook(o, kJapanese); }},
      {.name = "the older Japanese folder name",
       .app = {.languages = {"Japanese.lproj"}},
       .check = [](const Outcome& o) { expect_script_hook(o, kJapanese); }},
      {.name = "no language folder: no arguments",
       .app = {.languages = {"en.lproj"}},
       .check = [](const Outcome& o) { expect_script_hook(o, ""); }},
      {.name = "a name with spaces and dots",
       .bundle_name = "Frelmo Retriever 4.1.app",
       .check = [](const Outcome& o) { expect_script_hook(o, kFrench); }},
      {.name = "an icon entry with its extension",
       .app = {.icon_entry = "AppIcon.icns"},
       .check = [](const Outcome& o) { expect_icon(o, "AppIcon.icns"); }},
      {.name = "an extension in capitals is not the icon extension",
       .app = {.icon_entry = "AppIcon.ICNS", .icon_file = "AppIcon.ICNS.icns"},
       .check = [](const Outcome& o) { expect_icon(o, "AppIcon.ICNS.icns"); }},
      {.name = "the first icon key wins",
       .app = {.icon_file = "Tide.icns",
               .info_plist_json = R"({"CFBundleIconFileTidegate": "Tide", "CFBundleIconFile": "AppIcon"})"},
       .check = [](const Outcome& o) { expect_icon(o, "Tide.icns"); }},
      {.name = "an empty first icon key falls back on the second",
       .app = {.info_plist_json = R"({"CFBundleIconFileTidegate": "", "CFBundleIconFile": "AppIcon"})"},
       .check = [](const Outcome& o) { expect_icon(o, "AppIcon.icns"); }},
      {.name = "file-manager information of 32 bytes keeps its other bytes",
       .prepare = [pattern32](const std::string& root, const std::string&) { set_finder_info(root, pattern32); },
       .check =
           [pattern32](const Outcome& o) {
             std::string expected = pattern32;
             expected[8] = static_cast<char>(expected[8] | 0x04);
             EXPECT_EQ(finder_info(o.root), expected);
           }},
      {.name = "file-manager information of 16 bytes is replaced",
       .prepare = [pattern32](const std::string& root,
                              const std::string&) { set_finder_info(root, pattern32.substr(0, 16)); },
       .check =
           [](const Outcome& o) {
             std::string expected(32, '\0');
             expected[8] = 0x04;
             EXPECT_EQ(finder_info(o.root), expected);
           }},
      {.name = "an old volume icon is replaced",
       .prepare = [](const std::string& root,
                     const std::string&) { qmtest::write_file(root + "/.VolumeIcon.icns", "old icon"); },
       .check = [](const Outcome& o) { expect_icon(o, "AppIcon.icns"); }},
      {.name = "a folder in the volume icon's place takes the icon under its own name",
       .prepare = [](const std::string& root, const std::string&) { qmtest::make_folders(root + "/.VolumeIcon.icns"); },
       .check =
           [](const Outcome& o) {
             EXPECT_EQ(qmtest::read_file(o.root + "/.VolumeIcon.icns/AppIcon.icns"), qmtest::icon_bytes("AppIcon.icns"));
           }},
      {.name = "a framework already there is left as it is",
       .prepare =
           [](const std::string& root, const std::string&) {
             qmtest::make_folders(root + "/System/Library/Frameworks/AGL.framework");
             qmtest::write_file(root + "/System/Library/Frameworks/AGL.framework/mine", "older");
           },
       .check =
           [](const Outcome& o) {
             EXPECT_EQ(describe_tree(o.root + "/System/Library/Frameworks/AGL.framework"),
                       std::vector<std::string>{"mine " + std::to_string(S_IFREG | 0644) + " older"});
           }},
      {.name = "an earlier copy of the application is replaced",
       .prepare =
           [](const std::string& root, const std::string&) {
             qmtest::make_folders(root + "/Applications/Ondavia.app/Contents/Old");
             qmtest::write_file(root + "/Applications/Ondavia.app/Contents/Old/file", "old");
           },
       .check = [](const Outcome& o) { EXPECT_FALSE(path_exists(o.copy() + "/Contents/Old")); }},
      {.name = "a second run replaces the copy and the icon, adds a second start-up line and removes the other installer",
       .runs = 2,
       .check =
           [](const Outcome& o) {
             // The second run finds the same fourth line back, so its command lands right after
             // the first one's.
             const std::string lines = startup_lines("Ondavia.app", "Ondavia", kFrench);
             EXPECT_EQ(o.script(), patched_script(lines + lines));
             expect_icon(o, "AppIcon.icns");
           }},
      {.name = "names that the shell would read as commands are escaped",
       .bundle_name = "Evil\"$(touch pwned)`id`\\.app",
       .check =
           [](const Outcome& o) {
             EXPECT_EQ(o.script(), patched_script(startup_lines("Evil\\\"\\$(touch pwned)\\`id\\`\\\\.app",
                                                              "Evil\\\"\\$(touch pwned)\\`id\\`\\\\", kFrench)));
             qmtest::CommandResult syntax = qmtest::run({"sh", "-n", o.root + "/etc/rc.install"});
             EXPECT_EQ(syntax.status, 0) << syntax.err;
           }},

      {.name = "no volume",
       .mount_suffix = "/missing",
       .message = "Invalid mountpoint or app.",
       .reason = "invalid mount or app"},
      {.name = "an application that is a file",
       .prepare =
           [](const std::string&, const std::string& app) {
             fs::remove_all(app);
             qmtest::write_file(app, "not a bundle");
           },
       .message = "Invalid mountpoint or app.",
       .reason = "invalid mount or app"},
      {.name = "a wait with only three lines before it",
       .prepare =
           [](const std::string& root, const std::string&) {
             qmtest::write_file(root + "/etc/rc.install", "a\nb\nc\nwhile [ ! -f /var/run/installer.done ]; do\n");
           },
       .message = "Script error.",
       .reason = "script error 3",
       .check =
           [](const Outcome& o) {
             EXPECT_EQ(o.script(), o.script_before);
             EXPECT_TRUE(path_exists(o.copy())) << "the copy stays";
           }},
      {.name = "no start-up script",
       .prepare = [](const std::string& root, const std::string&) { fs::remove(root + "/etc/rc.install"); },
       .message = "Script error.",
       .reason = "script error 1",
       .check = [](const Outcome& o) { EXPECT_FALSE(path_exists(o.root + "/etc/rc.install")); }},
      {.name = "a script without the wait",
       .prepare = [](const std::string& root,
                     const std::string&) { qmtest::write_file(root + "/etc/rc.install", "#!/bin/sh\n\n\n\n\nexit 0\n"); },
       .message = "Script error.",
       .reason = "script error 2"},
      {.name = "a name with a newline cannot be put into the script",
       .bundle_name = "Two\nLines.app",
       .message = "Script error.",
       .reason = "script error 4",
       .check = [](const Outcome& o) { EXPECT_EQ(o.script(), o.script_before); }},
      {.name = "no Info.plist",
       .prepare = [](const std::string&, const std::string& app) { fs::remove(app + "/Contents/Info.plist"); },
       .message = "Failed to read app plist.",
       .reason = "copy icons",
       .check =
           [](const Outcome& o) {
             EXPECT_EQ(o.log[o.log.size() - 2], "[E]       failed: no app icon");
             EXPECT_TRUE(path_exists(o.copy())) << "the copy and the hook are done before";
             expect_script_hook(o, kFrench);
           }},
      {.name = "an Info.plist that holds no dictionary",
       .app = {.info_plist_json = R"(["CFBundleIconFile", "AppIcon"])"},
       .message = "Invalid app plist.",
       .reason = "copy icons"},
      {.name = "no icon entry",
       .app = {.icon_key = ""},
       .message = "Failed to find app plist icon entry.",
       .reason = "copy icons"},
      {.name = "an icon entry that is no string",
       .app = {.info_plist_json = R"({"CFBundleIconFile": 7})"},
       .message = "Failed to find app plist icon entry.",
       .reason = "copy icons"},
      {.name = "no icon file",
       .app = {.icon_file = ""},
       .message = "Failed to find app plist icon file.",
       .reason = "copy icons"},
      // The icon's name comes from a file on the drive, which anyone may have written: however
      // the name or a link points out of the bundle, nothing there becomes the volume's icon.
      {.name = "an icon name that climbs out of the bundle",
       .app = {.icon_entry = "../../../etc/hostname"},
       .prepare =
           [](const std::string&, const std::string& app) {
             plant_outside_file(fs::path(app).parent_path() / "etc" / "hostname.icns");
           },
       .message = "Failed to find app plist icon file.",
       .reason = "copy icons",
       .check = expect_no_volume_icon},
      {.name = "an absolute icon name",
       .prepare =
           [](const std::string&, const std::string& app) {
             const fs::path outside = fs::path(app).parent_path() / "outside.icns";
             plant_outside_file(outside);
             qmtest::write_plist(app + "/Contents/Info.plist", R"({"CFBundleIconFile": ")" + outside.string() + R"("})",
                                 qmtest::PlistFormat::xml);
           },
       .message = "Failed to find app plist icon file.",
       .reason = "copy icons",
       .check = expect_no_volume_icon},
      {.name = "an icon file that is a symbolic link out of the bundle",
       .prepare =
           [](const std::string&, const std::string& app) {
             const fs::path outside = fs::path(app).parent_path() / "outside.icns";
             plant_outside_file(outside);
             fs::remove(app + "/Contents/Resources/AppIcon.icns");
             fs::create_symlink(outside, app + "/Contents/Resources/AppIcon.icns");
           },
       .message = "Failed to find app plist icon file.",
       .reason = "copy icons",
       .check = expect_no_volume_icon},
      {.name = "an icon that cannot be read",
       .prepare =
           [](const std::string&, const std::string& app) {
             fs::remove(app + "/Contents/Resources/AppIcon.icns");
             qmtest::make_folders(app + "/Contents/Resources/AppIcon.icns");
           },
       .message = "Failed to write new icon.",
       .reason = "copy icons",
       .check = [](const Outcome& o) { EXPECT_EQ(o.log[o.log.size() - 2], "[E]       failed: write"); }},
      {.name = "a folder named like the old volume name icon",
       .prepare =
           [](const std::string& root, const std::string&) {
             fs::remove(root + "/System/Library/CoreServices/Volume Name Icon");
             qmtest::make_folders(root + "/System/Library/CoreServices/Volume Name Icon");
           },
       .message = "Failed to remove old volume icon.",
       .reason = "write labels"},
      {.name = "no folder for the labels",
       .prepare = [](const std::string& root, const std::string&) { fs::remove_all(root + "/System/Library/CoreServices"); },
       .message = "Failed to write disk label.",
       .reason = "write labels"},
      {.name = "the copy cannot be made",
       .prepare =
           [](const std::string& root, const std::string&) {
             fs::remove_all(root + "/Applications");
             qmtest::write_file(root + "/Applications", "not a folder");
           },
       .message = "Can't copy app: ",
       .reason = "can't copy app: "},
      {.name = "mode 1 with a list whose buttons are a dictionary",
       .mode = 1,
       .prepare =
           [](const std::string& root, const std::string&) {
             qmtest::write_plist(qmtest::utilities_list_path(root, "macOS Utilities"),
                                 qmtest::utilities_list_json(R"({"A": {}})"), qmtest::PlistFormat::xml);
           },
       .message = "Failed to inject app.",
       .code = 12,
       .reason = "inject utilities",
       .check = [](const Outcome& o) { EXPECT_EQ(o.log[o.log.size() - 2], "[E]       failed: inject plist"); }},
  };
  for (InjectCase& c : volume_confinement_cases()) cases.push_back(std::move(c));
  return cases;
}

}  // namespace injecttest
