/*
 * Runs real programs to pin down how a child is started, read and ended. Process::run gives the
 * child a terminal, collects its output in a string and returns the exit status, or -1 when there
 * is none to report. kvlaunch hands the output to a callback piece by piece, and read_output reads
 * a command through a pipe. Small shell scripts play the child, so expected text from run has
 * "\r\n" where the script printed "\n".
 */
#include "foundation/process.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/processes.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Runs a shell script through KV::Process::run; the script sees `args` as "$@".
int run_script(const std::string& script, std::string& output, const std::vector<std::string>& args = {}) {
  // After "-c" and the script, the shell takes the next argument as $0. Without "sh" in that place
  // the first of args would become $0 and be missing from "$@".
  std::vector<std::string> arguments = {"-c", script, "sh"};
  arguments.insert(arguments.end(), args.begin(), args.end());
  return KV::Process::run("/bin/sh", arguments, output);
}

TEST(ProcessRun, ReturnsTheExitStatusWithTheOutput) {
  struct StatusCase {
    const char* script;
    int status;
    const char* output;  // every "\n" arrives as "\r\n" from the terminal
  };
  // 255 is the largest exit status a program can give, so it must stay distinct from the -1 that
  // means failure.
  const StatusCase cases[] = {
      {"printf 'a\\nb\\n'; exit 3", 3, "a\r\nb\r\n"},
      {"exit 0", 0, ""},
      {"echo to-stderr >&2; exit 255", 255, "to-stderr\r\n"},
      {"printf 'no newline'", 0, "no newline"},
  };
  for (const StatusCase& c : cases) {
    // Old content has to be replaced, also when the program prints nothing.
    std::string output = "stale";
    EXPECT_EQ(run_script(c.script, output), c.status) << c.script;
    EXPECT_EQ(output, c.output) << c.script;
  }
}

TEST(ProcessRun, PassesArgumentsUnchangedWithoutAShell) {
  std::string output;
  // A shell between the tool and the program would expand $HOME and *, strip the quotes and lose
  // the empty argument.
  ASSERT_EQ(run_script("for a in \"$@\"; do printf '[%s]' \"$a\"; done", output,
                       {"a b", "", "'q'", "$HOME", "*"}),
            0);
  EXPECT_EQ(output, "[a b][]['q'][$HOME][*]");
  // Argument 0 is the program's path.
  ASSERT_EQ(run_script("printf %s \"$0\"", output), 0);
  EXPECT_EQ(output, "sh");
  // Here no argument follows the script, so $0 falls back to argument 0 of the process itself.
  ASSERT_EQ(KV::Process::run("/bin/sh", {"-c", "printf %s \"$0\""}, output), 0);
  EXPECT_EQ(output, "/bin/sh");
}

TEST(ProcessRun, ChildGetsATerminalWithoutEchoOrLineEditingAndTheEnvironment) {
  std::string output;
  // "test -t" succeeds when the descriptor is a terminal; input, output and error are each tested.
  EXPECT_EQ(run_script("test -t 0 && test -t 1 && test -t 2", output), 0);
  ASSERT_EQ(KV::Process::run("/bin/stty", {"-a"}, output), 0);
  EXPECT_NE(output.find("-icanon"), std::string::npos) << output;
  // The space after "-echo" matters: stty also prints names such as "-echok", which would match
  // without it.
  EXPECT_NE(output.find("-echo "), std::string::npos) << output;
  setenv("QM_PROCESS_TEST", "inherited", 1);
  ASSERT_EQ(run_script("printf %s \"$QM_PROCESS_TEST\"", output), 0);
  unsetenv("QM_PROCESS_TEST");
  EXPECT_EQ(output, "inherited");
}

TEST(ProcessRun, AProgramThatCannotStartGivesMinusOne) {
  qmtest::StderrCapture err;
  std::string output = "stale";
  EXPECT_EQ(KV::Process::run("/nonexistent/program", {"x"}, output), -1);
  EXPECT_EQ(output, "");
  // A name without a slash is taken as a file in the current folder. The 2 in the messages is
  // ENOENT.
  EXPECT_EQ(KV::Process::run("sh", {"-c", "exit 0"}, output), -1);  // no search of PATH
  EXPECT_EQ(err.finish(),
            "kvlaunch: posix_spawn failed for /nonexistent/program (2)\n"
            "kvlaunch: posix_spawn failed for sh (2)\n");
}

TEST(ProcessRun, AProgramKilledByASignalGivesMinusOneAfterItsOutput) {
  std::string output;
  // A program ended by a signal has no exit status, but what it printed before is still delivered.
  EXPECT_EQ(run_script("echo before; kill -KILL $$", output), -1);
  EXPECT_EQ(output, "before\r\n");
  // The child does not inherit what the tool ignores.
  signal(SIGTERM, SIG_IGN);
  // An ignored signal stays ignored across exec, so without a reset in the child the shell would
  // live on and print "survived".
  EXPECT_EQ(run_script("kill -TERM $$; echo survived", output), -1);
  signal(SIGTERM, SIG_DFL);
  EXPECT_EQ(output, "");
}

TEST(ProcessRun, CollectsMoreOutputThanATerminalOrPipeHolds) {
  std::string output;
  // 1048576 bytes is 1 << 20. The child blocks once the terminal's buffer is full, so the output
  // must be read while it runs, not after it ends.
  ASSERT_EQ(run_script("head -c 1048576 /dev/zero | tr '\\0' x", output), 0);
  EXPECT_EQ(output, std::string(1 << 20, 'x'));

  ASSERT_EQ(run_script("seq 1 50000", output), 0);
  std::ostringstream expected;
  // Numbered lines also show a piece that is lost, repeated or out of order, which equal
  // characters could hide in part.
  for (int i = 1; i <= 50000; ++i) expected << i << "\r\n";
  EXPECT_EQ(output, expected.str());
}

TEST(ProcessRun, LeaksNoDescriptorOfItsOwnIntoTheChild) {
  std::string output;
  // The shell lists its own descriptors from /proc, one line each with the number and its target,
  // such as "1 /dev/pts/4".
  ASSERT_EQ(run_script("for f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink $f)\"; done", output), 0);
  std::istringstream lines(output);
  std::string terminal;
  int standard = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    int fd = -1;
    std::string target;
    fields >> fd >> target;
    // Either side of the terminal counts: the child's side appears under /dev/pts, the controlling
    // side as /dev/ptmx.
    bool is_terminal = target.rfind("/dev/pts/", 0) == 0 || target == "/dev/ptmx";
    if (fd <= 2) {
      EXPECT_TRUE(is_terminal) << line;
      // The first standard descriptor sets the terminal that the other two must share.
      if (terminal.empty()) terminal = target;
      EXPECT_EQ(target, terminal) << "standard descriptors on different terminals";
      ++standard;
    } else {
      EXPECT_FALSE(is_terminal) << "leaked: " << line;
    }
  }
  EXPECT_EQ(standard, 3);
}

TEST(Kvlaunch, CallbackEndsWithNullAndCanStopTheProgram) {
  std::vector<std::string> chunks;
  // argv takes pointers to non-const char, so the arguments are arrays and not string literals.
  char sh[] = "/bin/sh", c[] = "-c", script[] = "printf ab";
  char* argv[] = {sh, c, script, nullptr};
  EXPECT_EQ(kvlaunch("/bin/sh", argv, [&](const char* data, size_t length) {
              chunks.push_back(data == nullptr ? "<end>" : std::string(data, length));
              return true;
            }),
            0);
  // The output comes first, then one call with a null pointer to mark the end.
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], "ab");
  EXPECT_EQ(chunks[1], "<end>");

  char forever[] = "echo started; exec sleep 60";
  char* argv2[] = {sh, c, forever, nullptr};
  auto start = std::chrono::steady_clock::now();
  // The callback returns false at the first output and so stops the program. The result is -1,
  // long before the 60 seconds of sleep are over.
  EXPECT_EQ(kvlaunch("/bin/sh", argv2, [](const char* data, size_t) { return data == nullptr; }), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// A program still running at its time limit is ended, and so is what it started: whether it
// still holds its terminal or has closed it (its output has ended, but it has not).
TEST(ProcessRun, AProgramPastItsTimeLimitEndsWithWhatItStarted) {
  struct Case {
    const char* name;
    const char* rest;
  };
  // exec puts sleep in the place of the shell, so the program being timed is the sleep itself. In
  // the second case its output ends at once, and the limit must still hold while the tool waits
  // for the exit.
  const Case cases[] = {
      {"keeps its terminal", "exec sleep 1000"},
      {"has closed its terminal", "exec sleep 1000 </dev/null >/dev/null 2>&1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::TempDir dir;
    const std::string pid_file = dir.file("left.pid");
    // Leaves a process of its own in a session of its own, as a server would.
    const std::string script = "setsid sleep 1000 </dev/null >/dev/null 2>&1 & echo $! > '" + pid_file + "'; " + c.rest;
    const auto limit = 3s;
    std::string output;
    const auto start = std::chrono::steady_clock::now();
    // The script has also started a second sleep under setsid and written its process id to the
    // file. A signal to the program's own session or process group would miss that one.
    EXPECT_EQ(KV::Process::run("/bin/sh", {"-c", script}, output, limit), -1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, limit);
    // It heeds SIGTERM at once: the grace before SIGKILL is not spent.
    EXPECT_LT(took, limit + 5s);
    const std::vector<pid_t> left = qmtest::read_pids(pid_file);
    // Without exactly one id in the file, the check below would have no process to look at.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_FALSE(qmtest::process_running(left[0]));
  }
}

TEST(ProcessReadOutput, ReturnsWhatTheCommandPrints) {
  EXPECT_EQ(KV::Process::read_output("printf 'x\\ny'"), "x\ny");  // a pipe, not a terminal
  EXPECT_EQ(KV::Process::read_output("true"), "");
  // read_output has no way to report a status: a command that fails still gives the text it
  // printed.
  EXPECT_EQ(KV::Process::read_output("echo partial; exit 4"), "partial\n");
  // 100000 bytes is more than a Linux pipe holds by default, 65536, so one read after the
  // command's end would not do.
  EXPECT_EQ(KV::Process::read_output("head -c 100000 /dev/zero").size(), 100000u);
}

}  // namespace
