// The forked-child helpers: the verdict of the body and the unprivileged user.
#include "tests/support/forked_child.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/support/command.h"

namespace {

TEST(ForkedChild, VerdictOfTheBody) {
  EXPECT_TRUE(qmtest::run_in_child([] { EXPECT_EQ(1, 1); }));
  std::printf("(an expected failure inside a child follows)\n");
  EXPECT_FALSE(qmtest::run_in_child([] { ADD_FAILURE() << "expected failure inside the child"; }));
  EXPECT_FALSE(qmtest::run_in_child([] { std::abort(); }));
  // A child that hangs is ended at its limit, and named, instead of holding the test for ever.
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(qmtest::run_in_child([] { pause(); }, std::chrono::seconds(1))),
                          "the child did not end within 1 s: killed");
}

// The verdict is the child's own: a table of cases, one child each, names only the cases that
// failed, whatever failed before them in the same test.
TEST(ForkedChild, FailuresBeforeTheForkAreNotTheChilds) {
  auto after_a_failure = [] {
    ADD_FAILURE() << "expected failure before the fork";
    const bool passing = qmtest::run_in_child([] {});
    const bool failing = qmtest::run_in_child([] { ADD_FAILURE() << "expected failure inside the child"; });
    std::fflush(nullptr);
    // The verdict of this child is the two children's, not its own failure.
    _exit(passing && !failing ? 0 : 1);
  };
  std::printf("(expected failures inside children follow)\n");
  EXPECT_TRUE(qmtest::run_in_child(after_a_failure));
}

TEST(ForkedChild, UnprivilegedUser) {
  auto in_child = [] {
    uid_t before = geteuid();
    ASSERT_TRUE(qmtest::become_unprivileged());
    if (before == 0) {
      EXPECT_EQ(geteuid(), qmtest::nobody_uid());
      EXPECT_EQ(getegid(), qmtest::nobody_gid());
    } else {
      EXPECT_EQ(geteuid(), before);
    }
  };
  EXPECT_TRUE(qmtest::run_in_child(in_child)) << "the child reported failures (above)";
}

}  // namespace
