/*
 * Runs real children, mostly shell scripts, through run_task and checks how each ended and what
 * was kept of its output. The status is read by the ending: an exit code after exited, a signal
 * number after signaled or timed_out, an errno value after not_started. Tests of the limits build
 * a request first and set its time or output limit before running it. Others check what a child
 * must not take over from its caller: signal settings and open descriptors.
 */
#include "platform/runtime/task_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;
using Ending = TaskResult::Ending;

// The shell is the direct child, so $$ in a script names the process whose end run_task reports.
// Unless separate_error_output is set, both streams arrive in output and error_output stays empty.
TaskRequest shell(const std::string& script, bool separate_error_output = false, std::string input = {}) {
  TaskRequest request;
  request.path = "/bin/sh";
  request.arguments = {"-c", script};
  request.separate_error_output = separate_error_output;
  request.input = std::move(input);
  return request;
}

// In the last case "sh" becomes $0 and the three arguments after it are printed in brackets.
// Splitting, expanding or dropping one of them on the way would change "[a b][$HOME;][]".
TEST(TaskRunner, TellsAnExitFromADeathBySignal) {
  struct Case {
    const char* what;
    TaskRequest request;
    Ending ending;
    int status;
    std::string output;
    std::string error_output;
  } cases[] = {
      {"exit status with both streams joined", shell("printf out; printf err >&2; exit 3"), Ending::exited, 3, "outerr", ""},
      {"error output kept apart", shell("printf out; printf err >&2", true), Ending::exited, 0, "out", "err"},
      {"killed by a signal", shell("printf before; kill -TERM $$"), Ending::signaled, SIGTERM, "before", ""},
      {"input read back", shell("cat", false, "line 1\nline 2\n"), Ending::exited, 0, "line 1\nline 2\n", ""},
      {"arguments passed as they are, no shell between",
       TaskRequest{"/bin/sh", {"-c", "printf '[%s]' \"$@\"", "sh", "a b", "$HOME;", ""}, "", false, std::nullopt,
                   std::nullopt},
       Ending::exited, 0, "[a b][$HOME;][]", ""},
  };
  for (const Case& c : cases) {
    const TaskResult result = run_task(c.request);
    EXPECT_EQ(result.ending, c.ending) << c.what;
    EXPECT_EQ(result.status, c.status) << c.what;
    EXPECT_EQ(result.output, c.output) << c.what;
    EXPECT_EQ(result.error_output, c.error_output) << c.what;
  }
}

// A child that fills its error pipe before it reads any input, and one that writes its output
// only after all its input: both finish because every pipe is served at the same time.
TEST(TaskRunner, TheChildHandlesSignalsByDefaultWhateverItsCallerIgnoresOrBlocks) {
  // A caller that ignores SIGPIPE, and a thread that blocks it (as the runner does while it writes).
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
  sigset_t pipe, mask;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe, &mask), 0);
  // Ignored and blocked signals both stay so across exec. Unless both are reset for the child, the
  // shell outlives its own SIGPIPE and prints "survived".
  const TaskResult result = run_task(shell("kill -PIPE $$; echo survived"));
  // The mask goes back while SIGPIPE is still ignored, so one left pending is dropped instead of
  // ending the test process.
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &mask, nullptr), 0);
  ASSERT_EQ(sigaction(SIGPIPE, &previous, nullptr), 0);
  EXPECT_EQ(result.ending, Ending::signaled);
  EXPECT_EQ(result.status, SIGPIPE);
  EXPECT_EQ(result.output, "");
}

TEST(TaskRunner, ChattyChildrenNeverBlockOnAFullPipe) {
  // 1 MiB is far more than a pipe holds by default. The script starts cat only after its error
  // bytes are out, so a runner that wrote all the input before reading would wait forever.
  const std::string input(1 << 20, 'i');
  for (const bool separate : {true, false}) {
    const TaskResult result =
        run_task(shell("head -c 1048576 /dev/zero | tr '\\0' e >&2; cat", separate, input));
    EXPECT_EQ(result.ending, Ending::exited) << separate;
    EXPECT_EQ(result.status, 0) << separate;
    if (separate) {
      EXPECT_EQ(result.error_output, std::string(1 << 20, 'e'));
      EXPECT_EQ(result.output, input);
    } else {
      // The order is fixed even in one stream, since cat runs after the first pipeline has ended.
      EXPECT_EQ(result.output, std::string(1 << 20, 'e') + input);
    }
  }
}

TEST(TaskRunner, ChildThatIgnoresItsInputDoesNotKillTheCaller) {
  // The shell closes its input unread, and 4 MiB cannot fit in the pipe, so the runner's writing
  // meets a pipe without a reader.
  const TaskResult result = run_task(shell("exec 0<&-; echo done", false, std::string(4 << 20, 'x')));
  EXPECT_EQ(result.ending, Ending::exited);
  EXPECT_EQ(result.output, "done\n");
}

TEST(TaskRunner, WaitsForTheChildAfterItsOutputEnds) {
  // Both output pipes end 0.3 seconds before the child does. A runner that took their end for the
  // child's would not have status 4 yet.
  const TaskResult result = run_task(shell("exec >&- 2>&-; sleep 0.3; exit 4"));
  EXPECT_EQ(result.ending, Ending::exited);
  EXPECT_EQ(result.status, 4);
}

TEST(TaskRunner, TimeLimitKillsTheChildAndKeepsItsOutput) {
  struct Case {
    const char* what;
    const char* script;
  } cases[] = {
      {"still writing", "echo started; exec sleep 10"},
      {"output closed, still running", "echo started; exec >&- 2>&-; exec sleep 10"},
  };
  // The scripts exec sleep so that it is the direct child and dies by the SIGKILL. Started beneath
  // the shell, it could live on and hold the output pipe open.
  for (const Case& c : cases) {
    TaskRequest request = shell(c.script);
    request.time_limit = 300ms;
    const auto start = std::chrono::steady_clock::now();
    const TaskResult result = run_task(request);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.ending, Ending::timed_out) << c.what;
    EXPECT_EQ(result.status, SIGKILL) << c.what;
    EXPECT_EQ(result.output, "started\n") << c.what;
    EXPECT_GE(took, 300ms) << c.what;
    // Well short of the 10 seconds that sleep would take, so the limit ended it.
    EXPECT_LT(took, 5s) << c.what;
  }
  TaskRequest quick = shell("echo fast");
  quick.time_limit = 10s;
  const TaskResult result = run_task(quick);
  EXPECT_EQ(result.ending, Ending::exited);
  EXPECT_EQ(result.output, "fast\n");
}

TEST(TaskRunner, OutputLimitKillsAChildThatWritesTooMuch) {
  struct Case {
    const char* what;
    const char* script;
    bool separate;
    Ending ending;
    size_t kept;
  } cases[] = {
      {"writes without end", "exec yes", false, Ending::too_much_output, 1000},
      {"writes without end to its error output", "exec yes >&2", true, Ending::too_much_output, 1000},
      {"passes the limit by one byte and exits", "head -c 1001 /dev/zero", false, Ending::too_much_output, 1000},
      {"stops exactly at the limit", "head -c 1000 /dev/zero", false, Ending::exited, 1000},
      {"writes little", "echo small", false, Ending::exited, 6},
  };
  for (const Case& c : cases) {
    TaskRequest request = shell(c.script, c.separate);
    request.output_limit = 1000;
    // Only a fallback: should the output limit fail, "yes" is ended as timed_out and the check
    // fails instead of hanging.
    request.time_limit = 20s;
    const auto start = std::chrono::steady_clock::now();
    const TaskResult result = run_task(request);
    EXPECT_EQ(result.ending, c.ending) << c.what;
    // The sum over both streams serves joined and separate cases alike. Of 1001 bytes 1000 are
    // kept and the ending is too_much_output, while exactly 1000 is still a normal exit.
    EXPECT_EQ(result.output.size() + result.error_output.size(), c.kept) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.what;
  }
}

TEST(TaskRunner, ChildGetsOnlyItsThreePipes) {
  qmtest::TempDir dir;
  const std::string leaked = dir.file("leaked");
  qmtest::write_file(leaked, "");
  const int fd = open(leaked.c_str(), O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(fd, 0);
  // The shell prints the number of each listed descriptor that it has open, so a leaked one would
  // follow "0 1 2 ".
  const std::string script = "for fd in 0 1 2 " + std::to_string(fd) +
                             "; do [ -e /proc/$$/fd/$fd ] && printf '%s ' $fd; done; true";
  const TaskResult result = run_task(shell(script));
  close(fd);
  EXPECT_EQ(result.output, "0 1 2 ");
}

TEST(TaskRunner, ProgramThatCannotStart) {
  qmtest::TempDir dir;
  // Nothing makes this script executable, so starting it fails with EACCES despite its valid first
  // line, as does starting a directory.
  qmtest::write_file(dir.file("plain"), "#!/bin/sh\necho hi\n");
  struct Case {
    std::string path;
    int error;
  } cases[] = {
      {dir.file("missing"), ENOENT},
      {dir.file("plain"), EACCES},
      {dir.path(), EACCES},
  };
  for (const Case& c : cases) {
    TaskRequest request;
    request.path = c.path;
    const TaskResult result = run_task(request);
    EXPECT_EQ(result.ending, Ending::not_started) << c.path;
    EXPECT_EQ(result.status, c.error) << c.path;
  }
}

}  // namespace
}  // namespace platform::runtime
