/*
 * Runs the tool's entry function inside the test process with a table of stub commands, and
 * compares the captured output and the returned status with what each way of ending should give.
 * The command word selects a stub, and the stub's return value, error slot or exception decides
 * the last line. Cancellation is state of the whole process, so the test that requests it resets
 * it after each run, and the test that replaces the system calls works in a forked child.
 */
#include "tool/entry_point.h"

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cancellation.h"
#include "tests/support/environment.h"
#include "tests/support/forked_child.h"
#include "tests/support/stdout_capture.h"
#include "tool/cancel_flag.h"
#include "tool/output.h"

namespace {

bool succeed_with_line(const CommandLine&, const CancelFlag&, KV::ErrorSlot) {
  print_line("%s", "/Volumes/Image/BaseSystem.dmg");
  return true;
}

// Prints a line before it fails, so the expected output also shows that the error line comes after
// what the command has already printed. The code and the message set here become the second and
// third fields of that line.
bool fail_with_error(const CommandLine&, const CancelFlag&, KV::ErrorSlot error) {
  print_line("PROGRESS,%.1f", 50.0);
  *error = std::make_shared<KV::Error>(KV::error_domain_osx_quillmore, korvane::u8string("Failed to read disk image (-5)."), 807);
  return false;
}

// Leaves the slot empty, which has to give a bare ERROR line with no code or message.
bool fail_without_error(const CommandLine&, const CancelFlag&, KV::ErrorSlot) { return false; }

// Returns the same as fail_without_error, with the slot empty too; the difference is the line it
// prints itself. The cases below expect no second ERROR line after it, even when a cancel is
// pending.
bool refuse_missing_input(const CommandLine&, const CancelFlag&, KV::ErrorSlot) {
  print_arg_error("Missing mount point arg.");
  return false;
}

bool throw_standard(const CommandLine&, const CancelFlag&, KV::ErrorSlot) { throw std::runtime_error("boom"); }

// An int is not derived from std::exception, so a handler for that type alone would let it
// through.
bool throw_other(const CommandLine&, const CancelFlag&, KV::ErrorSlot) { throw 42; }

// Prints what a command is handed.
bool echo_inputs(const CommandLine& line, const CancelFlag& cancel, KV::ErrorSlot error) {
  std::string text = std::string("app=") + (line.value(kOptionApp) ? line.value(kOptionApp) : "(none)") +
                     " dest=" + (line.value(kOptionCloneDest) ? line.value(kOptionCloneDest) : "(none)");
  for (const std::string& arg : line.non_options) text += " [" + arg + "]";
  // The addresses are compared because a copy of the flag would not see a later cancel:
  // process-flag is 1 only for the global object itself. slot is 1 only when the slot exists and
  // holds no error yet.
  print_line("%s process-flag=%d slot=%d", text, &cancel == &cancel_flag, error != nullptr && !*error);
  return true;
}

// The words are the tool's, but the behaviour behind each is just the stub beside it, so the
// expectations below have to be read against this table.
const Command kCommands[] = {
    {"find_dmg", succeed_with_line}, {"auto_clone_inject", fail_with_error}, {"clone", fail_without_error},
    {"inject", throw_standard},      {"partition_dest", throw_other},        {"find_dest", echo_inputs},
    {"inject_app_into_utilities", refuse_missing_input},
};

// In the case with repeated options, --app=A comes before --app B and A is the value handed over.
// The same case mixes both ways of writing an option's value, and the two words left over arrive
// in their order.
TEST(EntryPoint, CommandResultBecomesTheLastLineAndTheExitStatus) {
  QM_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::vector<const char*> args;
    int status;
    std::string out;
  } cases[] = {
      {"success prints only the command's line", {"find_dmg"}, 0, "/Volumes/Image/BaseSystem.dmg\n"},
      {"failure with an error: code and message", {"auto_clone_inject"}, 1,
       "PROGRESS,50.0\nERROR,807,Failed to read disk image (-5).\n"},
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
  for (const Case& c : cases) {
    // The program name takes the first place, as in a real argument vector; the case's words
    // follow it.
    std::vector<const char*> argv = {"quillmore"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    qmtest::StdoutCapture capture;
    const int status = run_tool(static_cast<int>(argv.size()), argv.data(), kCommands);
    EXPECT_EQ(capture.finish(), c.out) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
  }
}

// A run that was canceled fails with the cancel, whichever step it cut short and whatever error
// that step left; one that finished all the same succeeded.
TEST(EntryPoint, ACanceledRunEndsWithTheCancelsErrorLine) {
  QM_REQUIRE_ROOT();
  struct Case {
    const char* name;
    const char* command;
    int status;
    std::string out;
  } cases[] = {
      {"a step's own error gives way", "auto_clone_inject", 1, "PROGRESS,50.0\nERROR,1,User canceled.\n"},
      {"a failure without an error", "clone", 1, "ERROR,1,User canceled.\n"},
      {"a refused input is still the one line", "inject_app_into_utilities", 1, "ERROR,Missing mount point arg.\n"},
      {"a command that finished", "find_dmg", 0, "/Volumes/Image/BaseSystem.dmg\n"},
  };
  for (const Case& c : cases) {
    // The cancel is already pending when the command starts. The stubs ignore it, so the result
    // shows how the entry function weighs it against the command's outcome: find_dmg returns true
    // and still ends with status 0.
    platform::cancellation::request();
    const char* argv[] = {"quillmore", c.command};
    qmtest::StdoutCapture capture;
    const int status = run_tool(2, argv, kCommands);
    // The request outlives the run, so it is cleared here; otherwise it would reach later tests in
    // this process.
    platform::cancellation::testing::reset();
    EXPECT_EQ(capture.finish(), c.out) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
  }
}

// A run whose cancellation could not start runs no command: a cancel would then do nothing, or
// end the tool without its cleanup. The refusals of the command line come first.
TEST(EntryPoint, ARunWhoseCancellationCouldNotStartRunsNoCommand) {
  QM_REQUIRE_ROOT();
  // The replaced calls and the failed start stay in the child, so the other tests keep a process
  // whose cancellation state is untouched.
  EXPECT_TRUE(qmtest::run_in_child([] {
    platform::cancellation::testing::system_calls calls = platform::cancellation::testing::real_system_calls();
    // Fails as thread creation does when resources run out, without starting a thread; the
    // system's text for EAGAIN ends the refusal expected below.
    calls.start_thread = [](void (*)(sigset_t), sigset_t) { return EAGAIN; };
    platform::cancellation::testing::use_system_calls(calls);
    ASSERT_EQ(start_cancellation(), EAGAIN);
    const std::string refused = "ERROR,Cannot take the termination signals: Resource temporarily unavailable.\n";
    struct Case {
      const char* name;
      std::vector<const char*> args;
      std::string out;
    } cases[] = {
        {"no command word", {}, "ERROR,Invalid args.\n"},
        {"malformed options", {"find_dmg", "--disk"}, "ERROR,Option parser error.\n"},
        {"a command", {"find_dmg"}, refused},
        {"an unknown command word", {"find"}, refused},
    };
    // The order of the checks shows in the cases: a missing word and malformed options get their
    // own messages, while the unknown word "find" gets the refusal and not "Unknown command", so
    // the refusal comes before the command is looked up.
    for (const Case& c : cases) {
      std::vector<const char*> argv = {"quillmore"};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      qmtest::StdoutCapture capture;
      EXPECT_EQ(run_tool(static_cast<int>(argv.size()), argv.data(), kCommands), 1) << c.name;
      EXPECT_EQ(capture.finish(), c.out) << c.name;
    }
  }));
}

}  // namespace
