// The copy of the tool that tests give their own stand-in programs: it runs as the built tool
// does, takes its resources from the folder beside itself, and its fake diskutil logs and
// answers as scripted.
#include "tests/support/tool_copy.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/recovery_volume.h"
#include "tests/support/temp_dir.h"

namespace qmtest {
namespace {

TEST(ToolCopy, RunsAndRefusesAsTheBuiltToolDoes) {
  QM_REQUIRE_ROOT();
  ToolCopy tool;
  CommandOptions unprivileged;
  unprivileged.uid = nobody_uid();
  unprivileged.gid = nobody_gid();
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    CommandOptions options;
    std::string out;
  } cases[] = {
      {"no command word", {}, {}, "ERROR,Invalid args.\n"},
      {"an unknown command", {"no_such"}, {}, "ERROR,Unknown command \"no_such\".\n"},
      {"a command without its arguments", {"inject"}, {}, "ERROR,Missing destination arg.\n"},
      {"an unprivileged user", {"inject"}, unprivileged, "ERROR,Must be run as root.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = tool.run(c.arguments, c.options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(ToolCopy, TakesItsResourcesFromTheFolderBesideItself) {
  QM_REQUIRE_ROOT();
  const std::string framework_file = "System/Library/Frameworks/AGL.framework/Versions/A/Resources/copy-mark";
  struct Case {
    const char* name;
    std::function<void(const ToolCopy&)> change;  // made to the copy's resources
    std::string out;
    bool marked_framework_copied;
  } cases[] = {
      {"a mark in the copy's framework reaches the volume",
       [](const ToolCopy& tool) { write_file(tool.resource_dir() + "/AGL.framework/Versions/A/Resources/copy-mark", "copy\n"); },
       "", true},
      {"without the framework beside the copy the injection fails, although the build has one",
       [](const ToolCopy& tool) { std::filesystem::remove_all(tool.resource_dir() + "/AGL.framework"); },
       "ERROR,9,Can't copy app dependencies.\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolCopy tool;
    c.change(tool);
    TempDir dir;
    make_folders(dir.file("Recovery"));
    make_recovery_volume(dir.file("Recovery"));
    make_app_bundle(dir.file("Ondavia.app"));
    CommandResult r = tool.run({"inject", "--app", dir.file("Ondavia.app"), dir.file("Recovery")});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.out.empty() ? 0 : 1);
    EXPECT_EQ(path_exists(dir.file("Recovery/" + framework_file)), c.marked_framework_copied);
  }
  EXPECT_TRUE(std::filesystem::exists(tool_resource_dir() + "/AGL.framework"));
}

TEST(ToolCopy, FakeDiskutilLogsEveryCallAnswersItsVerbsAndPassesTheOthersOn) {
  ToolCopy tool;
  tool.fake_diskutil("mount", {{.status = 1, .out = "first\n", .err = "busy\n"}, {.status = 0, .out = "Mounted\n"}});
  const std::string fake = tool.resource_dir() + "/diskutil";
  struct Step {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err_part;  // found in standard error
  } steps[] = {
      {{"mount", "readOnly", "/dev/a b"}, 1, "first\n", "busy\n"},
      {{"mount", "it's\n$odd", ""}, 0, "Mounted\n", ""},
      {{"mount"}, 0, "Mounted\n", ""},             // the last answer again
      {{"unmount"}, 1, "", "usage: diskutil"},     // the real program
      {{}, 1, "", "usage: diskutil"},
  };
  std::vector<std::vector<std::string>> expected_calls;
  for (const Step& step : steps) {
    std::vector<std::string> argv = {fake};
    argv.insert(argv.end(), step.arguments.begin(), step.arguments.end());
    CommandResult r = run(argv);
    EXPECT_EQ(r.status, step.status) << argv.size();
    EXPECT_EQ(r.out, step.out);
    EXPECT_NE(r.err.find(step.err_part), std::string::npos) << r.err;
    expected_calls.push_back(step.arguments);
  }
  EXPECT_EQ(tool.diskutil_calls(), expected_calls);

  // New answers for a verb start from their first; other verbs keep theirs.
  tool.fake_diskutil("unmount", {{.status = 0, .out = "Unmounted\n"}});
  tool.fake_diskutil("mount", {{.status = 7, .out = "again\n"}, {.status = 0}});
  EXPECT_EQ(run({fake, "mount", "x"}).status, 7);
  EXPECT_EQ(run({fake, "unmount", "x"}).out, "Unmounted\n");
  EXPECT_EQ(tool.diskutil_calls().size(), expected_calls.size() + 2);
  // An answer may run its commands and then hand the call to the real program, whose words are
  // kept.
  TempDir dir;
  tool.fake_diskutil("renameVolume", {{.run = "echo \"$2\" > '" + dir.file("ran") + "'\n", .real = true}});
  CommandResult handed_on = run({fake, "renameVolume", "first"});
  EXPECT_EQ(handed_on.status, 1);
  EXPECT_NE(handed_on.out.find("usage: diskutil"), std::string::npos) << handed_on.out << handed_on.err;
  EXPECT_EQ(read_file(dir.file("ran")), "first\n");
  EXPECT_NE(tool.real_answers().find("usage: diskutil"), std::string::npos) << tool.real_answers();
  // The build's own program is left as it was.
  EXPECT_EQ(read_range(tool_resource_dir() + "/diskutil", 0, 4), "\x7f" "ELF");
}

}  // namespace
}  // namespace qmtest
