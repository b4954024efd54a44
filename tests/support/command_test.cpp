/*
 * Runs small real commands through the runner and checks streams, exit status and the change of
 * user.
 */
#include "tests/support/command.h"

#include <gtest/gtest.h>

#include "tests/support/environment.h"

namespace qmtest {
namespace {

TEST(CommandRunner, KeepsStdoutAndStderrApartWithExitStatus) {
  CommandResult r = sh("printf out; printf err >&2; exit 3");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
}

// One MiB is more than a pipe holds by default, so cat would block for good if input and output
// were not served in turns.
TEST(CommandRunner, FeedsLargeInputAndDrainsLargeOutput) {
  std::string input(1 << 20, 'x');
  CommandOptions o;
  o.input = input;
  CommandResult r = run({"cat"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, input);
}

TEST(CommandRunner, ReportsSignalsAndMissingPrograms) {
  // $$ is the shell's own process id, so the shell itself dies by the signal.
  EXPECT_EQ(sh("kill -9 $$").status, 128 + 9);
  EXPECT_EQ(run({"/nonexistent/program"}).status, 127);
}

TEST(CommandRunner, DropsToAnUnprivilegedUser) {
  QM_REQUIRE_ROOT();
  CommandOptions o;
  o.uid = nobody_uid();
  o.gid = nobody_gid();
  CommandResult r = run({"id", "-u"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::to_string(nobody_uid()) + "\n");
}

}  // namespace
}  // namespace qmtest
