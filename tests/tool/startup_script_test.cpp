/*
 * Checks the two steps that put a launch command into a recovery volume's start-up script:
 * startup_command builds the quoted shell text, and find_startup_insertion says where it goes. The
 * first test sends a fixed command through a small local helper that joins search and insertion,
 * so the exact patched text can be compared. The later ones check the built text alone, then hand
 * it to a real shell to show that names with shell characters stay plain words. Text and position
 * are independent of each other, and a failed search leaves the script as it was.
 */
#include "tool/startup_script.h"

#include <sys/stat.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/recovery_volume.h"
#include "tests/support/temp_dir.h"

namespace {

// The script with the command at the place that find_startup_insertion finds; the script as it
// was when there is none.
ScriptError insert_startup_command(std::string& script, const std::string& command) {
  // The position counts only when the search succeeds: inserting at npos would throw
  // std::out_of_range, so the error is looked at first.
  size_t position = std::string::npos;
  ScriptError error = find_startup_insertion(script, position);
  if (error == ScriptError::none) script.insert(position, command);
  return error;
}

// Ends with an empty line, and the newline it is put in front of follows it, so the script's next
// text cannot run on from /sbin/reboot.
const std::string kCommand = "\"/Applications/Ondavia.app/Contents/MacOS/Ondavia\"\n/sbin/reboot\n\n";

// In "a\nb\nc\nd\ne\nwhile" the newlines counted back from the wait end e, d, c and b. The fourth
// is at offset 3, so the command lands right after b and that newline stays behind it. With b as
// the first line the offset is 1; with four bare newlines it is 0, which is a valid place.
TEST(StartupScript, CommandGoesInFrontOfTheFourthNewlineBeforeTheWait) {
  struct Case {
    const char* name;
    std::string script;
    ScriptError error;
    std::string patched;  // when error is none
  } cases[] = {
      {"the fixture's script: the fourth line back is empty, so the command has lines of its own",
       qmtest::recovery_startup_script, ScriptError::none,
       "#!/bin/sh\n# Start-up of the installer environment.\n\nPATH=/bin:/sbin:/usr/bin:/usr/sbin\nexport PATH\n\n"
       "if [ -x /usr/libexec/prepare_installer ]; then\n\t/usr/libexec/prepare_installer --quiet\nfi\n" +
           kCommand +
           "\nexport LANG=en_US.UTF-8\n/usr/libexec/start_installer &\n\n"
           "while [ ! -f /var/run/installer.done ]; do\n\tsleep 1\ndone\n\n/sbin/reboot\n"},
      {"a fourth line back with text: the command follows the text directly", "a\nb\nc\nd\ne\nwhile [ ! -f /var/run/installer ]",
       ScriptError::none, "a\nb" + kCommand + "\nc\nd\ne\nwhile [ ! -f /var/run/installer ]"},
      {"exactly four newlines before the wait", "b\nc\nd\ne\nwhile [ ! -f /var/run/installer.x",
       ScriptError::none, "b" + kCommand + "\nc\nd\ne\nwhile [ ! -f /var/run/installer.x"},
      {"four newlines from the very start", "\n\n\n\nwhile [ ! -f /var/run/installer", ScriptError::none,
       kCommand + "\n\n\n\nwhile [ ! -f /var/run/installer"},
      {"only the first wait counts", "1\n2\n3\n4\n5\nwhile [ ! -f /var/run/installer\n6\nwhile [ ! -f /var/run/installer\n",
       ScriptError::none, "1\n2" + kCommand + "\n3\n4\n5\nwhile [ ! -f /var/run/installer\n6\nwhile [ ! -f /var/run/installer\n"},
      {"three lines before the wait", "c\nd\ne\nwhile [ ! -f /var/run/installer", ScriptError::too_few_lines, ""},
      {"the wait on the first line", "while [ ! -f /var/run/installer\n\n\n\n\n", ScriptError::too_few_lines, ""},
      {"no wait", "a\nb\nc\nd\ne\nwhile [ -f /var/run/installer", ScriptError::no_wait_loop, ""},
      {"the search is byte for byte", "a\nb\nc\nd\ne\nWHILE [ ! -F /VAR/RUN/INSTALLER", ScriptError::no_wait_loop, ""},
      {"an empty script", "", ScriptError::empty, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = c.script;
    EXPECT_EQ(insert_startup_command(script, kCommand), c.error);
    // On an error the script must come out byte for byte as it went in; the patched text of those
    // cases is not used.
    EXPECT_EQ(script, c.error == ScriptError::none ? c.patched : c.script);
  }
}

TEST(StartupScript, CommandTextOfOrdinaryNamesIsUnchanged) {
  struct Case {
    const char* bundle;
    const char* executable;
    const char* languages;
    const char* expected;
  } cases[] = {
      {"Ondavia.app", "Ondavia", "", "\"/Applications/Ondavia.app/Contents/MacOS/Ondavia\"\n/sbin/reboot\n\n"},
      {"Ondavia.app", "Ondavia", " -AppleLanguages \"(ja)\"",
       "\"/Applications/Ondavia.app/Contents/MacOS/Ondavia\" -AppleLanguages \"(ja)\"\n/sbin/reboot\n\n"},
      {"Frelmo Retriever 4.app", "Frelmo Retriever 4", " -AppleLanguages \"(fr)\"",
       "\"/Applications/Frelmo Retriever 4.app/Contents/MacOS/Frelmo Retriever 4\" -AppleLanguages \"(fr)\"\n/sbin/reboot\n\n"},
      {"Récupération.app", "Récupération", "",
       "\"/Applications/Récupération.app/Contents/MacOS/Récupération\"\n/sbin/reboot\n\n"},
  };
  // An empty optional equals no string, so an ordinary name that is refused fails here too.
  for (const auto& c : cases) EXPECT_EQ(startup_command(c.bundle, c.executable, c.languages), c.expected) << c.bundle;
}

TEST(StartupScript, NamesAreTakenLiterallyByTheShell) {
  QM_REQUIRE_PROGRAM("sh");
  struct Case {
    const char* executable;  // the bundle is the same name with ".app"
    const char* quoted;      // how the executable's name is written between the quotes
  } cases[] = {
      {"Evil\"; touch pwned; \"", "Evil\\\"; touch pwned; \\\""},
      {"$(touch pwned)", "\\$(touch pwned)"},
      {"`touch pwned`", "\\`touch pwned\\`"},
      {"${HOME:=pwned}$PATH", "\\${HOME:=pwned}\\$PATH"},
      {"back\\slash\\", "back\\\\slash\\\\"},
      {"\\\"; touch pwned; echo \\", "\\\\\\\"; touch pwned; echo \\\\"},
      {"'single' !bang * ?", "'single' !bang * ?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    const std::string executable = c.executable;
    const std::string bundle = executable + ".app";
    auto command = startup_command(bundle, executable, " -AppleLanguages \"(ja)\"");
    ASSERT_TRUE(command.has_value());
    const std::string quoted_bundle = std::string(c.quoted) + ".app";
    EXPECT_EQ(*command, "\"/Applications/" + quoted_bundle + "/Contents/MacOS/" + c.quoted +
                            "\" -AppleLanguages \"(ja)\"\n/sbin/reboot\n\n");

    qmtest::TempDir dir;
    std::string script = qmtest::recovery_startup_script;
    ASSERT_EQ(insert_startup_command(script, *command), ScriptError::none);
    qmtest::write_file(dir.file("rc.install"), script);
    // With -n the shell parses the script without running it; a quote left open by a name would
    // run on into the lines after it.
    qmtest::CommandResult syntax = qmtest::run({"sh", "-n", dir.file("rc.install")});
    EXPECT_EQ(syntax.status, 0) << syntax.err;

    // The inserted command line, run with a harmless program in front of it, in a folder where a
    // broken-out "touch" would leave a file.
    const std::string line = command->substr(0, command->find("\n/sbin/reboot"));
    // The folder goes in as $1, after "sh" as $0, so it is not parsed as shell text itself. printf
    // repeats its format for each argument, which gives one output line per word the shell saw.
    qmtest::CommandResult run = qmtest::run({"sh", "-c", "cd \"$1\" && printf '%s\\n' " + line, "sh", dir.path()});
    EXPECT_EQ(run.status, 0) << run.err;
    // Three lines mean three words. This also catches expansions that leave no file behind, such
    // as $PATH being replaced by its value.
    EXPECT_EQ(run.out, "/Applications/" + bundle + "/Contents/MacOS/" + executable + "\n-AppleLanguages\n(ja)\n");
    struct stat status;
    EXPECT_NE(stat(dir.file("pwned").c_str(), &status), 0) << "a command ran";
  }
}

TEST(StartupScript, ANameWithANewlineIsRefused) {
  EXPECT_EQ(startup_command("Two\nLines.app", "Two\nLines", ""), std::nullopt);
  // The newline is in the executable alone here, so looking at the bundle's name is not enough.
  EXPECT_EQ(startup_command("Fine.app", "Fi\nne", ""), std::nullopt);
}

}  // namespace
