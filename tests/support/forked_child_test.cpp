// The forked-child helpers: the verdict of the body and the unprivileged user.
#include "tests/support/forked_child.h"

#include <unistd.h>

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
