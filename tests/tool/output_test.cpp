#include "tool/output.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/stdout_capture.h"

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
