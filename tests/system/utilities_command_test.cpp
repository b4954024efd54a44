// quillmore inject_app_into_utilities --mountPoint M, run as a user runs it.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/plist_files.h"
#include "tests/support/recovery_volume.h"
#include "tests/support/temp_dir.h"

namespace {

// Compared as text with the JSON that read_plist gives, so the order of the keys and the lack of
// spaces count as much as the values.
const std::string kButton =
    R"({"BundlePath":"/Applications/Ondavia.app","DescriptionKey":"Recover deleted and lost files.",)"
    R"("Path":"/Applications/Ondavia.app/Contents/MacOS/Ondavia","TitleKey":"Ondavia"})";

TEST(UtilitiesCommand, ReplacesTheListAndPrintsNothing) {
  QM_REQUIRE_ROOT();
  // The root is given bare and with a trailing slash, and both must reach the same list. Each form
  // gets a new volume, because a second injection into the same one fails.
  for (const char* suffix : {"", "/"}) {
    SCOPED_TRACE(std::string("mount point given as root") + suffix);
    qmtest::TempDir dir;
    // Starting from a binary list makes the "xml" check below show that the command wrote the file
    // anew.
    qmtest::make_recovery_volume(dir.path(), {.list_format = qmtest::PlistFormat::binary});
    const std::string list = qmtest::utilities_list_path(dir.path(), "macOS Utilities");
    // Taken before the run, which replaces the list; the copy is compared with it at the end.
    const std::string original = qmtest::read_file(list);

    qmtest::CommandResult r = qmtest::run_quillmore({"inject_app_into_utilities", "--mountPoint", dir.path() + suffix});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const qmtest::PlistContent content = qmtest::read_plist(list);
    EXPECT_EQ(content.format, "xml");
    // The brackets close directly around the button, so a former entry left before or after it
    // would break the match.
    EXPECT_NE(content.json.find(R"("Buttons":[)" + kButton + "]"), std::string::npos) << content.json;
    // The copy lies beside the list and holds the old bytes unchanged, still in binary form.
    EXPECT_EQ(qmtest::read_file(std::filesystem::path(list).replace_filename("Utilities Copy.plist")), original);
  }
}

TEST(UtilitiesCommand, FailuresPrintOneErrorLine) {
  QM_REQUIRE_ROOT();
  struct Case {
    const char* name;
    qmtest::RecoveryVolumeLayout layout;
    std::vector<std::string> arguments;  // "M" stands for the volume's root
    int runs;                            // the last run's output counts
    std::string out;
  } cases[] = {
      {"no mount point option", {}, {"M"}, 1, "ERROR,Missing mount point arg.\n"},
      {"the option without a value", {}, {"--mountPoint"}, 1, "ERROR,Option parser error.\n"},
      {"no Utilities app", {.macos_utilities = false, .osx_utilities = false}, {"--mountPoint", "M"}, 1,
       "ERROR,12,Failed to find utilities app.\n"},
      {"a mount point that does not exist", {}, {"--mountPoint", "M/missing"}, 1,
       "ERROR,12,Failed to find utilities app.\n"},
      {"\"Buttons\" is a dictionary", {.list_json = qmtest::utilities_list_json(R"({"A": {}})")},
       {"--mountPoint", "M"}, 1, "ERROR,12,Failed to inject app.\n"},
      {"a second run", {}, {"--mountPoint", "M"}, 2, "ERROR,12,Failed to inject app.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new volume for each case, so that no earlier injection decides the result.
    qmtest::TempDir dir;
    qmtest::make_recovery_volume(dir.path(), c.layout);
    std::vector<std::string> arguments = {"inject_app_into_utilities"};
    for (std::string argument : c.arguments) {
      // Only a leading "M" is replaced: "M/missing" becomes the root followed by "/missing", while
      // "--mountPoint" starts with a dash and stays as it is.
      if (argument.rfind("M", 0) == 0) argument = dir.path() + argument.substr(1);
      arguments.push_back(argument);
    }
    qmtest::CommandResult r;
    for (int run = 0; run < c.runs; ++run) r = qmtest::run_quillmore(arguments);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
  }
  // The missing-list case, after the layout is made.
  qmtest::TempDir dir;
  qmtest::make_recovery_volume(dir.path());
  // Only the list goes and the app stays, so the message differs from that of a volume without the
  // app, though both carry code 12.
  std::filesystem::remove(qmtest::utilities_list_path(dir.path(), "macOS Utilities"));
  qmtest::CommandResult r = qmtest::run_quillmore({"inject_app_into_utilities", "--mountPoint", dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "ERROR,12,Failed to find utilities app plist.\n");
}

}  // namespace
