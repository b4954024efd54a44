/*
 * Checks the lines the tool prints for its caller, byte for byte, by capturing standard output
 * around each print. Argument errors, command failures and plain lines share one rule: the tool's
 * own format text goes out as it is, while the values put into it are escaped, so that a value
 * cannot start a line of its own. The last test replaces standard output with a pipe in a child
 * process and follows what a lost reader does to the cancel flag.
 */
#include "tool/output.h"

#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/forked_child.h"
#include "tests/support/stdout_capture.h"
#include "tool/cancel_flag.h"

namespace {

TEST(Output, ArgumentErrorLine) {
  qmtest::StdoutCapture capture;
  print_arg_error("Must be run as root.");
  // The value holds a "%s" itself: it must come out as text, not be taken as a format again.
  print_arg_error("Unknown command \"%s\".", "a%sb");
  print_arg_error("Invalid version %s", "");
  print_arg_error("Invalid version %s", "2\nPROGRESS,-1.0");
  EXPECT_EQ(capture.finish(),
            "ERROR,Must be run as root.\n"
            "ERROR,Unknown command \"a%sb\".\n"
            "ERROR,Invalid version \n"
            "ERROR,Invalid version 2\\nPROGRESS,-1.0\n");
}

// One line whatever the message holds: the caller takes every line that begins with "ERROR," or
// "PROGRESS," as the tool's.
TEST(Output, CommandFailureLine) {
  // The code is 64 bits wide: -999999999999 below does not fit in 32.
  auto error_with = [](int64_t code, const std::string& message) {
    return std::make_shared<KV::Error>(KV::error_domain_osx_quillmore, korvane::u8string(message), code);
  };
  struct Case {
    const char* name;
    std::shared_ptr<KV::Error> error;
    // The whole output, line end included. For a message ending in "a\n\n" the last newline is
    // dropped, the other becomes a backslash and an "n", and one real newline ends the line. A
    // backslash in the message is doubled, which keeps it apart from an escape.
    std::string expected;
  } cases[] = {
      {"code and message", error_with(808, "Failed to write to disk: Input/output error"),
       "ERROR,808,Failed to write to disk: Input/output error\n"},
      {"negative 64-bit code", error_with(-999999999999LL, "Unknown error."), "ERROR,-999999999999,Unknown error.\n"},
      {"a message's own trailing newline is left out, its percent signs kept",
       error_with(3, "Failed to mount with output: 100% busy\n"), "ERROR,3,Failed to mount with output: 100% busy\n"},
      {"another program's lines inside the message are escaped",
       error_with(-1, "Command '/x/diskutil \"partitionDisk\"' failed with status 1:\nbusy\r\nERROR,0,forged\n"),
       "ERROR,-1,Command '/x/diskutil \"partitionDisk\"' failed with status 1:\\nbusy\\r\\nERROR,0,forged\n"},
      {"only one trailing newline is the message's own", error_with(2, "Unmount failed: a\n\n"),
       "ERROR,2,Unmount failed: a\\n\n"},
      {"control bytes and backslashes of a path", error_with(2, "Failed to unmount /media/a\x1b[1A\\b."),
       "ERROR,2,Failed to unmount /media/a\\x1b[1A\\\\b.\n"},
      {"no error left by the command", nullptr, "ERROR\n"},
  };
  for (const Case& c : cases) {
    qmtest::StdoutCapture capture;
    print_command_failure(c.error);
    EXPECT_EQ(capture.finish(), c.expected) << c.name;
  }
}

TEST(Output, ValuesInALineAreEscapedAndTheToolsOwnTextIsNot) {
  qmtest::StdoutCapture capture;
  print_line("PROGRESS,%.1f", 37.54);
  print_line("PROGRESS,%.1f", -1.0);
  // A path can hold a newline too; unescaped, its second half would read as a progress line.
  print_line("%s", std::string("/media/R/a\nPROGRESS,-1.0/BaseSystem.dmg"));
  print_line("Can't unmount %s: %s", std::string("/media/R\t1"), "Unmount failed: busy\nERROR,0,forged");
  EXPECT_EQ(capture.finish(),
            "PROGRESS,37.5\n"
            "PROGRESS,-1.0\n"
            "/media/R/a\\nPROGRESS,-1.0/BaseSystem.dmg\n"
            "Can't unmount /media/R\\t1: Unmount failed: busy\\nERROR,0,forged\n");
}

}  // namespace

namespace {

// The caller reads the lines through a pipe; when it has gone, the next line cancels the run
// (as SIGINT would) instead of ending the tool with SIGPIPE.
TEST(Output, ALineThatFindsNoReaderCancelsTheRun) {
  // The replaced standard output and the raised cancel flag stay in the child, away from later
  // tests.
  EXPECT_TRUE(qmtest::run_in_child([] {
    ASSERT_EQ(start_cancellation(), 0);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(dup2(ends[1], STDOUT_FILENO), STDOUT_FILENO);
    print_line("PROGRESS,%.1f", 10.0);
    // Nobody has read the line, but the read end is open and the pipe buffers it, so this is no
    // reason to cancel.
    EXPECT_FALSE(cancel_flag);
    // Closes the only read end, as the pipe was made in this child: the next write fails with
    // EPIPE.
    close(ends[0]);
    print_line("PROGRESS,%.1f", 20.0);
    EXPECT_TRUE(cancel_flag);
    EXPECT_TRUE(cancel_pending());
  }));
}

}  // namespace
