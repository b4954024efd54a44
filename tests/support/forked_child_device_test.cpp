// The private mount namespace of a forked child.
#include "tests/support/forked_child.h"

#include <sys/mount.h>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(ForkedChild, MountsStayInsideTheChild) {
  QM_REQUIRE_ROOT();
  qmtest::TempDir dir;
  auto in_child = [&] {
    // Must precede the mount, which would otherwise land in the parent's namespace; a failed
    // ASSERT leaves only this lambda.
    ASSERT_TRUE(qmtest::enter_private_mount_namespace());
    ASSERT_EQ(mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m"), 0);
    EXPECT_EQ(qmtest::run({"mountpoint", "-q", dir.path()}).status, 0);
  };
  EXPECT_TRUE(qmtest::run_in_child(in_child)) << "the child reported failures (above)";
  // The parent checks the same path after the child ended: a mount that had propagated would show
  // here.
  EXPECT_NE(qmtest::run({"mountpoint", "-q", dir.path()}).status, 0);
}

}  // namespace
