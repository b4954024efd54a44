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
  print_arg_error("Unknown command \"%s\".", "a%sb");
  print_arg_error("Invalid version %s", "");
  EXPECT_EQ(capture.finish(),
            "ERROR,Must be run as root.\n"
            "ERROR,Unknown command \"a%sb\".\n"
            "ERROR,Invalid version \n");
}

TEST(Output, CommandFailureLine) {
  auto error_with = [](int64_t code, const std::string& message) {
    return std::make_shared<KV::Error>(KV::error_domain_osx_quillmore, korvane::u8string(message), code);
  };
  struct Case {
    const char* name;
    std::shared_ptr<KV::Error> error;
    std::string expected;
  } cases[] = {
      {"code and message", error_with(808, "Failed to write to disk: Input/output error"),
       "ERROR,808,Failed to write to disk: Input/output error\n"},
      {"negative 64-bit code", error_with(-999999999999LL, "Unknown error."), "ERROR,-999999999999,Unknown error.\n"},
      {"message kept with its newline and percent signs",
       error_with(3, "Failed to mount with output: 100% busy\n"), "ERROR,3,Failed to mount with output: 100% busy\n\n"},
      {"no error left by the command", nullptr, "ERROR\n"},
  };
  for (const Case& c : cases) {
    qmtest::StdoutCapture capture;
    print_command_failure(c.error);
    EXPECT_EQ(capture.finish(), c.expected) << c.name;
  }
}

}  // namespace

namespace {

// The caller reads the lines through a pipe; when it has gone, the next line cancels the run
// (as SIGINT would) instead of ending the tool with SIGPIPE.
TEST(Output, ALineThatFindsNoReaderCancelsTheRun) {
  EXPECT_TRUE(qmtest::run_in_child([] {
    ASSERT_TRUE(start_cancellation());
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(dup2(ends[1], STDOUT_FILENO), STDOUT_FILENO);
    print_line("PROGRESS,%.1f\n", 10.0);
    EXPECT_FALSE(cancel_flag);
    close(ends[0]);
    print_line("PROGRESS,%.1f\n", 20.0);
    EXPECT_TRUE(cancel_flag);
    EXPECT_TRUE(cancel_pending());
  }));
}

}  // namespace
