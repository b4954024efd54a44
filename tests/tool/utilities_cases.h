// The cases of the Utilities list injection, run on any folder that stands for a mounted
// recovery volume: the unit tier runs them in a temporary folder, the device tier on tmpfs and
// on ext4.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/plist_files.h"
#include "tests/support/recovery_volume.h"
#include "tests/support/temp_dir.h"
#include "tests/support/step_log_file.h"
#include "tool/utilities_list.h"

namespace utilitiestest {

using qmtest::PlistFormat;

// The list that the injection should leave: one button for the bundle path, the other keys kept.
inline std::string expected_list(const std::string& bundle_path, const std::string& name) {
  // Compared as a string with the JSON read back from the list, so the keys stand in alphabetical
  // order and without spaces. For "/Applications/Ondavia.app" and "Ondavia" the "Path" becomes
  // "/Applications/Ondavia.app/Contents/MacOS/Ondavia". The keys outside "Buttons" have to match
  // those of the list in the layout.
  return R"({"Buttons":[{"BundlePath":)" + qmtest::json_quote(bundle_path) +
         R"(,"DescriptionKey":"Recover deleted and lost files.","Path":)" +
         qmtest::json_quote(bundle_path + "/Contents/MacOS/" + name) + R"(,"TitleKey":)" + qmtest::json_quote(name) +
         R"(}],"Layout":{"Columns":1,"IconSize":32},"Version":3,"WindowTitleKey":"Utilities"})";
}

// One row of the table below. Rows are filled by position, so a field put in the middle shifts the
// values after it; the last two have defaults and a row may stop before them.
struct UtilitiesCase {
  const char* name;
  qmtest::RecoveryVolumeLayout layout;
  // Added as it stands, with no slash supplied. With "/" here and "Applications/Ondavia.app" as
  // app_suffix, the application path is the root followed by "/Applications/Ondavia.app", and the
  // bundle path expected still starts with a slash.
  std::string mount_suffix;  // appended to the volume's root to form the mount point given
  std::string app_suffix;    // appended to the mount point given to form the application path
  // Also set in the row with two runs: the last call fails there, but the list written by the
  // first one stays.
  const char* injected_app;  // the Utilities application whose list changes; null: none
  std::string bundle_path;   // the "BundlePath" expected
  std::string bundle_name;
  const char* message;       // the error expected; null: success
  const char* reason;        // the reason logged with it
  // Called after the volume is laid out and before the lists are read for comparison, so what it
  // changes counts as the starting state.
  std::function<void(const std::string& root)> prepare = nullptr;
  int runs = 1;  // the last run's outcome counts
};

// Starts from the default layout and applies the change to it, so a row spells out only what
// differs.
inline qmtest::RecoveryVolumeLayout layout_with(std::function<void(qmtest::RecoveryVolumeLayout&)> change) {
  qmtest::RecoveryVolumeLayout layout;
  change(layout);
  return layout;
}

inline std::vector<UtilitiesCase> utilities_cases() {
  return {
      {"both Utilities apps: the macOS one is used", {}, "", "/Applications/Ondavia.app", "macOS Utilities",
       "/Applications/Ondavia.app", "Ondavia", nullptr, nullptr},
      {"only the older Utilities app",
       layout_with([](auto& l) { l.macos_utilities = false; }), "", "/Applications/Ondavia.app", "OS X Utilities",
       "/Applications/Ondavia.app", "Ondavia", nullptr, nullptr},
      {"a binary list", layout_with([](auto& l) { l.list_format = PlistFormat::binary; }), "",
       "/Applications/Ondavia.app", "macOS Utilities", "/Applications/Ondavia.app", "Ondavia", nullptr, nullptr},
      {"a mount point with a trailing slash still gives a path from the root", {}, "/", "Applications/Ondavia.app",
       "macOS Utilities", "/Applications/Ondavia.app", "Ondavia", nullptr, nullptr},
      {"names with spaces and dots", {}, "", "/Applications/Frelmo Retriever 4.1.app", "macOS Utilities",
       "/Applications/Frelmo Retriever 4.1.app", "Frelmo Retriever 4.1", nullptr, nullptr},
      {"an empty list of buttons", layout_with([](auto& l) { l.list_json = qmtest::utilities_list_json("[]"); }), "",
       "/Applications/Ondavia.app", "macOS Utilities", "/Applications/Ondavia.app", "Ondavia", nullptr, nullptr},
      {"no Utilities app", layout_with([](auto& l) { l.macos_utilities = l.osx_utilities = false; }), "",
       "/Applications/Ondavia.app", nullptr, "", "", "Failed to find utilities app.", "utilities app"},
      {"a file where the Utilities app should be",
       layout_with([](auto& l) { l.macos_utilities = l.osx_utilities = false; }), "", "/Applications/Ondavia.app",
       nullptr, "", "", "Failed to find utilities app.", "utilities app",
       [](const std::string& root) {
         // The layout has neither Utilities application here, so the folder is made first in case
         // nothing else created it.
         qmtest::make_folders(root + "/System/Installation/CDIS");
         qmtest::write_file(root + "/System/Installation/CDIS/macOS Utilities.app", "not a folder");
       }},
      {"no mount point", {}, "/missing", "/Applications/Ondavia.app", nullptr, "", "",
       "Failed to find utilities app.", "utilities app"},
      {"no list in the Utilities app", {}, "", "/Applications/Ondavia.app", nullptr, "", "",
       "Failed to find utilities app plist.", "utilities plist path",
       [](const std::string& root) { unlink(qmtest::utilities_list_path(root, "macOS Utilities").c_str()); }},
      {"\"Buttons\" is a dictionary",
       layout_with([](auto& l) { l.list_json = qmtest::utilities_list_json(R"({"First": {"TitleKey": "A"}})"); }),
       "", "/Applications/Ondavia.app", nullptr, "", "", "Failed to inject app.", "inject plist"},
      {"no \"Buttons\"", layout_with([](auto& l) { l.list_json = R"({"Version": 3})"; }), "",
       "/Applications/Ondavia.app", nullptr, "", "", "Failed to inject app.", "inject plist"},
      {"an array at the top of the list", layout_with([](auto& l) { l.list_json = "[]"; }), "",
       "/Applications/Ondavia.app", nullptr, "", "", "Failed to inject app.", "inject plist"},
      {"a list that is no property list", {}, "", "/Applications/Ondavia.app", nullptr, "", "",
       "Failed to inject app.", "inject plist",
       [](const std::string& root) {
         // Replaces the list with text that does not parse. The bytes to compare with are read
         // afterwards, so the case also checks that this text stays in place.
         qmtest::write_file(qmtest::utilities_list_path(root, "macOS Utilities"), "Buttons = (\n");
       }},
      {"a second run finds the saved copy in the way and leaves the first run's list", {}, "",
       "/Applications/Ondavia.app", "macOS Utilities", "/Applications/Ondavia.app", "Ondavia",
       "Failed to inject app.", "inject plist", nullptr, 2},
  };
}

// Lays out the volume at `root` (an existing, empty folder), runs the case and checks the lists.
inline void run_utilities_case(const UtilitiesCase& c, const std::string& root) {
  SCOPED_TRACE(c.name);
  qmtest::make_recovery_volume(root, c.layout);
  if (c.prepare) c.prepare(root);
  const std::vector<std::string> lists = {qmtest::utilities_list_path(root, "macOS Utilities"),
                                          qmtest::utilities_list_path(root, "OS X Utilities")};
  std::vector<std::string> before;
  // An empty string stands for a list that is not there, and the comparison below skips it. This
  // is read before the first run, so with two runs it is still the original list.
  for (const std::string& list : lists) before.push_back(qmtest::path_exists(list) ? qmtest::read_file(list) : "");

  qmtest::StepLogFile log;
  std::shared_ptr<KV::Error> error;
  const std::string mount_point = root + c.mount_suffix;
  bool ok = false;
  for (int run = 0; run < c.runs; ++run) {
    // Cleared for each run, so the error checked can only come from the last one. The log is not
    // cleared and gathers the lines of all runs.
    error = nullptr;
    ok = inject_app_into_utilities(log.context(), mount_point, mount_point + c.app_suffix, &error);
  }

  EXPECT_EQ(ok, c.message == nullptr);
  std::vector<std::string> saved;
  // The old list is kept under this name in the same folder. The vectors share their indexes with
  // the lists, which the loop below relies on.
  for (const std::string& list : lists) saved.push_back(std::filesystem::path(list).replace_filename("Utilities Copy.plist"));
  const std::vector<qmtest::PlistContent> new_lists = qmtest::read_plists(lists);
  const std::vector<qmtest::PlistContent> saved_lists = qmtest::read_plists(saved);
  for (size_t i = 0; i < lists.size(); ++i) {
    SCOPED_TRACE(lists[i]);
    if (c.injected_app != nullptr && lists[i] == qmtest::utilities_list_path(root, c.injected_app)) {
      // Holds for the row with a binary list as well: the new list is XML whatever the format of
      // the old one.
      EXPECT_EQ(new_lists[i].format, "xml");
      EXPECT_EQ(new_lists[i].json, expected_list(c.bundle_path, c.bundle_name));
      EXPECT_EQ(qmtest::read_file(saved[i]), before[i]) << "the old list is kept byte for byte";
      // The saved copy must still parse to the layout's content. After two runs this shows that
      // the second one did not replace it with the first run's result.
      EXPECT_EQ(saved_lists[i].json, qmtest::canonical_json(c.layout.list_json));
    } else {
      // Reached for the Utilities application that was not chosen, and for both lists when no
      // change is expected. A saved copy here would mean that a list was moved aside without being
      // due for replacement.
      EXPECT_EQ(saved_lists[i].format, "missing") << "nothing moved";
      if (!before[i].empty()) {
        EXPECT_EQ(qmtest::read_file(lists[i]), before[i]);
      }
    }
  }
  if (c.message == nullptr) {
    EXPECT_EQ(error, nullptr);
    // Joins with a single slash: a mount point that already ends in one must not give two in the
    // logged path.
    const std::string cdis = (mount_point.back() == '/' ? mount_point : mount_point + "/") + "System/Installation/CDIS/";
    // The whole log is compared, so a line added to the injection breaks the successful rows. The
    // application's name is not null here, since each row without a message gives one.
    std::vector<std::string> expected = {"[I] injectAppIntoUtilities started",
                                         "[I]   Utilities app: " + cdis + c.injected_app + ".app", "[I]   completed"};
    EXPECT_EQ(log.lines(), expected);
  } else {
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, "KV::OSXQuillmore");
    EXPECT_EQ(error->code, 12);
    EXPECT_EQ(error->message.str(), c.message);
    ASSERT_FALSE(log.lines().empty());
    // Only the last line is checked, because with two runs the lines of the successful first run
    // come before it. The assertion above keeps back() away from an empty vector.
    EXPECT_EQ(log.lines().back(), std::string("[E]   failed: ") + c.reason);
  }
}

// Runs an injection that must fail to write the new list, and checks that the previous list is
// back in its place with nothing left beside it.
inline void expect_previous_list_put_back(const std::string& root) {
  // The caller has laid out the volume and arranged for the write to fail, by filling the volume
  // or by limiting the size of files. The bytes are read before the call, as the list is moved
  // aside during it.
  const std::string list = qmtest::utilities_list_path(root, "macOS Utilities");
  const std::string original = qmtest::read_file(list);
  std::shared_ptr<KV::Error> error;
  // The null log context is accepted: the error is still reported through the last argument.
  EXPECT_FALSE(inject_app_into_utilities(nullptr, root, root + "/Applications/Ondavia.app", &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 12);
  EXPECT_EQ(error->message.str(), "Failed to inject app.");
  EXPECT_EQ(qmtest::read_file(list), original);
  // A saved copy left here would be more than clutter: the row with two runs shows that it makes
  // the next injection fail. A partly written new file under another name would be found too.
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(list).parent_path()))
    EXPECT_EQ(entry.path().filename(), "Utilities.plist") << "nothing is left beside the list";
}

}  // namespace utilitiestest
