/*
 * One table of command lines feeds two checks: the first calls parse_command_line in the test
 * process and compares the filled CommandLine, the second starts the built tool with the same
 * words and compares its exit status and both output streams. A row therefore has to describe
 * parser and tool alike. Two further tests cover repeated options and the refusal of users other
 * than root. Those that start the tool require root, because it turns anyone else away before it
 * reads its arguments; the parser tests run as any user.
 */
#include "tool/command_line.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/temp_dir.h"

namespace {

// One command line: how it parses, and what the tool prints for it. No command word used here
// names a command, so a command line that parses ends in the unknown-command refusal.
struct Row {
  const char* name;
  // The first element is the command word, expected back in CommandLine::command; options are
  // looked for only behind it, which is why {"--app"} alone parses as a command word.
  std::vector<std::string> args;  // after the program name
  // When false, values, non_options and occurrences are not compared, but out and err still are,
  // by the test that runs the tool.
  bool parses;
  // An option left out of the map must give a null value(), while one mapped to "" must give an
  // empty string, so "no --app" and "--app=" stay distinct.
  std::map<OptionIndex, std::string> values;  // the first value of each option given
  std::vector<std::string> non_options;
  // Repeats count and skipped unknown options do not: "--app A --app B" gives 2 although values
  // holds only A, and "--verbose=1 --app A" gives 1.
  int occurrences;                 // accepted option occurrences
  std::string out;                 // standard output of the tool
  // Empty unless an option lacks its argument; the other refusals appear on standard output alone.
  std::string err;                 // standard error of the tool
};

// Has to be defined above kRows: objects at namespace scope in one file are initialised in order
// of definition, and the rows copy this string while they are built.
const std::string kParserError = "ERROR,Option parser error.\n";
std::string unknown(const std::string& word) { return "ERROR,Unknown command \"" + word + "\".\n"; }

// Two rules explain many of the rows. An unknown option is skipped without taking the next word,
// so in "w --verbose X --app A" the X is the first non-option, ends option parsing and leaves
// "--app" and "A" as non-options too. A single hyphen opens a group of letters in which v takes
// the rest of the word, or the next word if nothing is left: "-version" gives "ersion", and "-xv
// 3" skips x and gives "3".
const Row kRows[] = {
    {"no command word", {}, false, {}, {}, 0, "ERROR,Invalid args.\n", ""},
    {"command word alone", {"nosuch"}, true, {}, {}, 0, unknown("nosuch"), ""},
    {"command words are not options", {"--app"}, true, {}, {}, 0, unknown("--app"), ""},
    {"long option with '='", {"w", "--app=A"}, true, {{kOptionApp, "A"}}, {}, 1, unknown("w"), ""},
    {"long option with the next argument", {"w", "--app", "A"}, true, {{kOptionApp, "A"}}, {}, 1, unknown("w"), ""},
    {"empty value after '='", {"w", "--app="}, true, {{kOptionApp, ""}}, {}, 1, unknown("w"), ""},
    {"value holding '='", {"w", "--disk=a=b"}, true, {{kOptionDisk, "a=b"}}, {}, 1, unknown("w"), ""},
    {"long option without a value", {"w", "--app"}, false, {}, {}, 0, kParserError,
     "Option '--app' requires an argument.\n"},
    {"a later option without a value", {"w", "--app", "A", "--disk"}, false, {}, {}, 0, kParserError,
     "Option '--disk' requires an argument.\n"},
    {"unknown command word with a malformed option", {"nosuch", "--mountPoint"}, false, {}, {}, 0, kParserError,
     "Option '--mountPoint' requires an argument.\n"},
    {"the next argument is a value whatever it begins with", {"w", "--app", "--disk", "D"}, true,
     {{kOptionApp, "--disk"}}, {"D"}, 1, unknown("w"), ""},
    {"the first value wins", {"w", "--app", "A", "--app", "B"}, true, {{kOptionApp, "A"}}, {}, 2, unknown("w"), ""},
    {"unknown long option skipped, its word not taken", {"w", "--verbose", "X"}, true, {}, {"X"}, 0, unknown("w"), ""},
    {"unknown long option with '='", {"w", "--verbose=1", "--app", "A"}, true, {{kOptionApp, "A"}}, {}, 1,
     unknown("w"), ""},
    {"options after a non-option are non-options", {"w", "X", "--app", "A"}, true, {}, {"X", "--app", "A"}, 0,
     unknown("w"), ""},
    {"a skipped option's word ends option parsing", {"w", "--verbose", "X", "--app", "A"}, true, {},
     {"X", "--app", "A"}, 0, unknown("w"), ""},
    {"lone '-' is a non-option", {"w", "-", "--app", "A"}, true, {}, {"-", "--app", "A"}, 0, unknown("w"), ""},
    {"'--' ends options and is dropped", {"w", "--", "--app", "A"}, true, {}, {"--app", "A"}, 0, unknown("w"), ""},
    {"'--' at the end leaves no non-option", {"w", "--app", "A", "--"}, true, {{kOptionApp, "A"}}, {}, 1,
     unknown("w"), ""},
    {"long names are case-sensitive", {"w", "--mountpoint", "M"}, true, {}, {"M"}, 0, unknown("w"), ""},
    {"no abbreviations", {"w", "--clone", "D"}, true, {}, {"D"}, 0, unknown("w"), ""},
    {"short name is not a long name", {"w", "--v", "2"}, true, {}, {"2"}, 0, unknown("w"), ""},
    {"empty long name", {"w", "--=x", "Y"}, true, {}, {"Y"}, 0, unknown("w"), ""},
    {"--version", {"w", "--version", "2"}, true, {{kOptionVersion, "2"}}, {}, 1, unknown("w"), ""},
    {"-v with the next argument", {"w", "-v", "2"}, true, {{kOptionVersion, "2"}}, {}, 1, unknown("w"), ""},
    {"-v with the rest of the word", {"w", "-v2"}, true, {{kOptionVersion, "2"}}, {}, 1, unknown("w"), ""},
    {"-v keeps an '='", {"w", "-v=2"}, true, {{kOptionVersion, "=2"}}, {}, 1, unknown("w"), ""},
    {"single-hyphen long name", {"w", "-version"}, true, {{kOptionVersion, "ersion"}}, {}, 1, unknown("w"), ""},
    {"unknown letters of a group are skipped", {"w", "-xv", "3"}, true, {{kOptionVersion, "3"}}, {}, 1,
     unknown("w"), ""},
    {"a group of unknown letters", {"w", "-xyz", "A"}, true, {}, {"A"}, 0, unknown("w"), ""},
    {"-v without a value", {"w", "-v"}, false, {}, {}, 0, kParserError, "Option 'v' requires an argument.\n"},
    {"-v ending a group without a value", {"w", "-xv"}, false, {}, {}, 0, kParserError,
     "Option 'v' requires an argument.\n"},
    {"-v takes an option word as its value", {"w", "-v", "--app"}, true, {{kOptionVersion, "--app"}}, {}, 1,
     unknown("w"), ""},
    {"every option and one destination",
     {"w", "--clonedest", "/dev/sdb", "--disk=/dev/sdc", "--mountPoint", "/mnt/r", "-v1", "--app", "/A.app",
      "/dev/sdd"},
     true,
     {{kOptionCloneDest, "/dev/sdb"},
      {kOptionDisk, "/dev/sdc"},
      {kOptionMountPoint, "/mnt/r"},
      {kOptionVersion, "1"},
      {kOptionApp, "/A.app"}},
     {"/dev/sdd"},
     5,
     unknown("w"),
     ""},
};

TEST(CommandLine, ParsesByTheRules) {
  for (const Row& row : kRows) {
    if (row.args.empty()) continue;  // no command word: refused before parsing
    SCOPED_TRACE(row.name);
    // Holds borrowed pointers into row.args, so those strings have to stay unchanged while line is
    // in use.
    std::vector<const char*> argv = {"quillmore"};
    for (const std::string& a : row.args) argv.push_back(a.c_str());
    CommandLine line;
    // A mismatch ends the whole test, so the rows after it go unchecked in that run.
    ASSERT_EQ(parse_command_line(static_cast<int>(argv.size()), argv.data(), line), row.parses);
    if (!row.parses) continue;
    EXPECT_EQ(line.command, row.args[0]);
    // Goes through the option indices rather than row.values, so that an option set when it should
    // be absent fails as well.
    for (OptionIndex index : {kOptionApp, kOptionCloneDest, kOptionDisk, kOptionMountPoint, kOptionVersion}) {
      auto expected = row.values.find(index);
      const char* value = line.value(index);
      if (expected == row.values.end()) {
        EXPECT_EQ(value, nullptr) << "option " << index;
      } else {
        // Stops before the comparison below, which would otherwise build a std::string from a null
        // pointer.
        ASSERT_NE(value, nullptr) << "option " << index;
        EXPECT_EQ(value, expected->second) << "option " << index;
      }
    }
    EXPECT_EQ(line.non_options, row.non_options);
    EXPECT_EQ(static_cast<int>(line.buffer.size()), row.occurrences);
  }
}

// Options are reachable in two orders. Following next() from options[kOptionApp] gives the values
// of that option alone, A, B, C, while buffer keeps all occurrences as they were typed, A, 1, B,
// C, which puts -v1 at index 1.
TEST(CommandLine, LaterOccurrencesAreChainedBehindTheFirst) {
  const char* argv[] = {"quillmore", "w", "--app", "A", "-v1", "--app=B", "--app", "C"};
  CommandLine line;
  ASSERT_TRUE(parse_command_line(8, argv, line));
  std::vector<std::string> apps;
  for (const option::Option* o = &line.options[kOptionApp]; o != nullptr; o = o->next()) apps.push_back(o->arg);
  EXPECT_EQ(apps, (std::vector<std::string>{"A", "B", "C"}));
  ASSERT_EQ(line.buffer.size(), 4u);
  EXPECT_STREQ(line.buffer[1].arg, "1");
  EXPECT_EQ(line.buffer[1].desc->index, kOptionVersion);
}

std::string tool_path() { return qmtest::bin_dir() + "/quillmore"; }

// Unlike the parser test, this one also runs the row without a command word. The status is 1 even
// for rows that parse, since their command word is unknown.
TEST(CommandLine, ToolPrintsOneRefusalLinePerCommandLine) {
  // Without root each row would print the root refusal in place of its own text.
  QM_REQUIRE_ROOT();
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> argv = {tool_path()};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    qmtest::CommandResult r = qmtest::run(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
  }
}

// Run as root, these command lines would give three different refusals, the last with a line on
// standard error too. Getting the same root message for all of them, and an empty standard error,
// shows that the user is checked before parsing.
TEST(CommandLine, ToolRefusesEveryoneButRootBeforeLookingAtArguments) {
  QM_REQUIRE_ROOT();
  // A copy in a folder that everyone may enter: the build tree may lie where "nobody" cannot.
  qmtest::TempDir dir;
  const std::string tool = dir.file("quillmore");
  std::filesystem::copy_file(tool_path(), tool);
  // Sets the folder to mode 0755; "nobody" needs the execute bit on it to reach the copied tool.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
  qmtest::CommandOptions as_nobody;
  as_nobody.uid = qmtest::nobody_uid();
  as_nobody.gid = qmtest::nobody_gid();
  const std::vector<std::vector<std::string>> command_lines = {{}, {"nosuch"}, {"w", "--app"}};
  for (const auto& args : command_lines) {
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), args.begin(), args.end());
    qmtest::CommandResult r = qmtest::run(argv, as_nobody);
    EXPECT_EQ(r.status, 1) << args.size() << " arguments";
    EXPECT_EQ(r.out, "ERROR,Must be run as root.\n");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
