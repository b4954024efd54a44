#include "tool/entry_point.h"

#include <signal.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/environment.h"
#include "tests/support/stdout_capture.h"
#include "tool/output.h"

namespace {

bool succeed_with_line(const CommandLine&, const CancelFlag&, KV::ErrorSlot) {
  std::printf("/Volumes/Image/BaseSystem.dmg\n");
  return true;
}

bool fail_with_error(const CommandLine&, const CancelFlag&, KV::ErrorSlot error) {
  std::printf("PROGRESS,50.0\n");
  *error = std::make_shared<KV::Error>(KV::error_domain_osx_quillmore, korvane::u8string("User canceled."), 1);
  return false;
}

bool fail_without_error(const CommandLine&, const CancelFlag&, KV::ErrorSlot) { return false; }

bool refuse_missing_input(const CommandLine&, const CancelFlag&, KV::ErrorSlot) {
  print_arg_error("Missing mount point arg.");
  return false;
}

bool throw_standard(const CommandLine&, const CancelFlag&, KV::ErrorSlot) { throw std::runtime_error("boom"); }

bool throw_other(const CommandLine&, const CancelFlag&, KV::ErrorSlot) { throw 42; }

// Prints what a command is handed.
bool echo_inputs(const CommandLine& line, const CancelFlag& cancel, KV::ErrorSlot error) {
  std::printf("app=%s dest=%s", line.value(kOptionApp) ? line.value(kOptionApp) : "(none)",
              line.value(kOptionCloneDest) ? line.value(kOptionCloneDest) : "(none)");
  for (const std::string& arg : line.non_options) std::printf(" [%s]", arg.c_str());
  std::printf(" process-flag=%d slot=%d\n", &cancel == &cancel_flag, error != nullptr && !*error);
  return true;
}

const Command kCommands[] = {
    {"find_dmg", succeed_with_line}, {"auto_clone_inject", fail_with_error}, {"clone", fail_without_error},
    {"inject", throw_standard},      {"partition_dest", throw_other},        {"find_dest", echo_inputs},
    {"inject_app_into_utilities", refuse_missing_input},
};

// Keeps the test process's signal dispositions as they were.
class SavedSignalHandlers {
 public:
  SavedSignalHandlers() {
    for (size_t i = 0; i < 4; ++i) sigaction(kSignals[i], nullptr, &saved_[i]);
  }
  ~SavedSignalHandlers() {
    for (size_t i = 0; i < 4; ++i) sigaction(kSignals[i], &saved_[i], nullptr);
  }

 private:
  static constexpr int kSignals[4] = {SIGHUP, SIGTERM, SIGINT, SIGQUIT};
  struct sigaction saved_[4];
};

TEST(EntryPoint, CommandResultBecomesTheLastLineAndTheExitStatus) {
  QM_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::vector<const char*> args;
    int status;
    std::string out;
  } cases[] = {
      {"success prints only the command's line", {"find_dmg"}, 0, "/Volumes/Image/BaseSystem.dmg\n"},
      {"failure with an error: code and message", {"auto_clone_inject"}, 1, "PROGRESS,50.0\nERROR,1,User canceled.\n"},
      {"failure without an error", {"clone", "/dev/sdb"}, 1, "ERROR\n"},
      {"a refused input is the one line", {"inject_app_into_utilities"}, 1, "ERROR,Missing mount point arg.\n"},
      {"standard exception", {"inject"}, 1, "ERROR,Unknown exception thrown.\n"},
      {"any other exception", {"partition_dest"}, 1, "ERROR,Unknown exception thrown.\n"},
      {"command words are case-sensitive", {"Find_dmg"}, 1, "ERROR,Unknown command \"Find_dmg\".\n"},
      {"no prefix matching", {"find"}, 1, "ERROR,Unknown command \"find\".\n"},
      {"the command gets the first values, the non-options, the flag and an empty slot",
       {"find_dest", "--clonedest", "/dev/sdb", "--app=A", "--app", "B", "/dev/sdc", "x"},
       0,
       "app=A dest=/dev/sdb [/dev/sdc] [x] process-flag=1 slot=1\n"},
      {"option errors come before the command", {"find_dmg", "--disk"}, 1, "ERROR,Option parser error.\n"},
  };
  SavedSignalHandlers keep;
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"quillmore"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    qmtest::StdoutCapture capture;
    const int status = run_tool(static_cast<int>(argv.size()), argv.data(), kCommands);
    EXPECT_EQ(capture.finish(), c.out) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
  }
}

}  // namespace
