// A look at a mount point whose FUSE server stopped answering (a server of the tests' own,
// stopped) ends at its bound, and so does the unmount of that mount point, which fails instead
// of waiting for the server for ever. Each test runs in a mount namespace of its own, so that the
// stopped server holds no other process of the machine.
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sys/bounded_look.h"
#include "platform/volumes/volume_mount.h"
#include "tests/support/environment.h"
#include "tests/support/fuse_test_mount.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How much later than its bound a look may end on a loaded machine.
constexpr auto kMargin = 5s;

class StoppedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE_ROOT();
    QM_REQUIRE_PROGRAM("unshare");
    QM_REQUIRE(qmtest::path_exists("/dev/fuse"), "/dev/fuse");
  }
};

TEST_F(StoppedServer, ALookAtItsMountPointAndItsUnmountEndAtTheLooksBound) {
  if (!qmtest::in_private_mount_namespace()) {
    if (qmtest::run_test_in_private_mount_namespace()) GTEST_SKIP() << "skipped in its own mount namespace";
    return;
  }
  qmtest::TempDir dir;
  const std::string folder = dir.file("mnt");
  qmtest::FuseTestMount volume(folder, "/dev/quillmore-test");
  ASSERT_TRUE(volume.ok()) << volume.error();
  volume.stop_serving();

  Clock::time_point start = Clock::now();
  platform::sys::path_look look;
  EXPECT_EQ(platform::sys::look_at_path(folder, look, 1s), ETIMEDOUT);
  EXPECT_GE(Clock::now() - start, 1s);
  EXPECT_LT(Clock::now() - start, 1s + kMargin);

  start = Clock::now();
  std::vector<platform::volumes::unmounted_volume> unmounted;
  platform::volumes::volume_error error;
  EXPECT_FALSE(platform::volumes::unmount_volume(folder, unmounted, error));
  EXPECT_LT(Clock::now() - start, platform::sys::path_look_limit + kMargin);
  EXPECT_EQ(error.code, ETIMEDOUT);
  EXPECT_EQ(error.message, "the file system at " + folder + " does not answer");
  EXPECT_TRUE(unmounted.empty());
}

}  // namespace
