// quillmore inject --app A.app MOUNTPOINT, run as a user runs it.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/recovery_volume.h"
#include "tests/support/temp_dir.h"

namespace {

// The volume is a folder under a temporary directory, filled with recovery files and passed as the
// mount point. Both output streams must stay empty, so any progress or warning text added to a
// successful inject breaks this test.
TEST(InjectCommand, InjectsAndPrintsNothing) {
  QM_REQUIRE_ROOT();
  qmtest::TempDir dir;
  qmtest::make_folders(dir.file("Recovery"));
  qmtest::make_recovery_volume(dir.file("Recovery"));
  qmtest::make_app_bundle(dir.file("Ondavia.app"));

  qmtest::CommandResult r = qmtest::run_quillmore({"inject", "--app", dir.file("Ondavia.app"), dir.file("Recovery")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // The searched text spans two lines, so it matches only if the reboot command comes directly
  // after the line that starts the application.
  EXPECT_NE(qmtest::read_file(dir.file("Recovery/etc/rc.install"))
                .find("\"/Applications/Ondavia.app/Contents/MacOS/Ondavia\" -AppleLanguages \"(fr)\"\n/sbin/reboot\n"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir.file("Recovery/Applications/Ondavia.app/Contents/MacOS/Ondavia")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("Recovery/Applications/Safari.app")));
  EXPECT_EQ(qmtest::read_file(dir.file("Recovery/.VolumeIcon.icns")), qmtest::icon_bytes("AppIcon.icns"));
}

// Argument mistakes give an error line without a number, while failures of the injection itself
// carry the code 9.
TEST(InjectCommand, FailuresPrintOneErrorLine) {
  QM_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::vector<std::string> arguments;  // "R" and "A" stand for the volume and the application
    std::string out;
  } cases[] = {
      {"nothing given", {}, "ERROR,Missing destination arg.\n"},
      {"the mount point before the option: three non-options", {"R", "--app", "A"}, "ERROR,Missing destination arg.\n"},
      {"two mount points", {"--app", "A", "R", "R"}, "ERROR,Missing destination arg.\n"},
      {"no application", {"R"}, "ERROR,Missing app arg.\n"},
      {"the option without a value", {"--app"}, "ERROR,Option parser error.\n"},
      {"no volume", {"--app", "A", "R/missing"}, "ERROR,9,Invalid mountpoint or app.\n"},
      {"no application bundle", {"--app", "A.missing", "R"}, "ERROR,9,Invalid mountpoint or app.\n"},
      {"a script without the wait", {"--app", "A", "R"}, "ERROR,9,Script error.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::TempDir dir;
    qmtest::make_folders(dir.file("Recovery"));
    // Every case gets this script, yet only the last row expects the script error: the other rows
    // must fail earlier, on their arguments or paths.
    qmtest::make_recovery_volume(dir.file("Recovery"), {.startup_script = "#!/bin/sh\n\n\n\n\nexit 0\n"});
    qmtest::make_app_bundle(dir.file("Ondavia.app"));
    std::vector<std::string> arguments = {"inject"};
    // Taken by value, as the table is const and the letter is replaced in place. Only the first
    // character is swapped and the rest is kept: "A.missing" becomes the bundle's path ending in
    // "Ondavia.app.missing", which does not exist. A new argument starting with a capital R or A
    // would be rewritten too.
    for (std::string argument : c.arguments) {
      if (argument[0] == 'R') argument = dir.file("Recovery") + argument.substr(1);
      if (argument[0] == 'A') argument = dir.file("Ondavia.app") + argument.substr(1);
      arguments.push_back(argument);
    }
    qmtest::CommandResult r = qmtest::run_quillmore(arguments);
    EXPECT_EQ(r.status, 1);
    // Compares the whole output, so a second line or a progress value before the error fails the
    // case.
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(InjectCommand, AnApplicationWithoutAnIconFailsAfterTheCopy) {
  QM_REQUIRE_ROOT();
  qmtest::TempDir dir;
  qmtest::make_folders(dir.file("Recovery"));
  qmtest::make_recovery_volume(dir.file("Recovery"));
  qmtest::make_app_bundle(dir.file("Ondavia.app"), {.icon_file = ""});
  qmtest::CommandResult r = qmtest::run_quillmore({"inject", "--app", dir.file("Ondavia.app"), dir.file("Recovery")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "ERROR,9,Failed to find app plist icon file.\n");
  // The copied bundle is still there after the error: a failed inject does not undo the copy, and
  // the volume stays changed.
  EXPECT_TRUE(std::filesystem::exists(dir.file("Recovery/Applications/Ondavia.app")));
}

}  // namespace
