// A volume whose FUSE server stops answering (a server of the tests' own, stopped), beside loop
// devices that other programs mount: the registry still notices every other mount and unmount
// within its usual bounds, the silent volume keeps the figures it gave last, every question about
// it is answered within the bound, and one served by a server of the tool's own (as the record
// of the tool's mount says) is freed by aborting that server's connection, another program's is
// left alone. Each test runs in a mount namespace of its own, so that the stopped server holds no
// other process of the machine, and the records it writes are the namespace's own.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/registry/media_controller.h"
#include "platform/sys/fuse_connection.h"
#include "platform/sys/volume_read.h"
#include "platform/volumes/mount_record.h"
#include "tests/media/live_registry.h"
#include "tests/media/media_fakes.h"
#include "tests/media/tool_mount_record.h"
#include "tests/support/command.h"
#include "tests/support/device_mounts_guard.h"
#include "tests/support/environment.h"
#include "tests/support/fuse_test_mount.h"
#include "tests/support/loop_device.h"
#include "tests/support/mount.h"
#include "tests/support/private_folder.h"
#include "tests/support/record_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using State = KVMediaTesting::State;
using Seconds = std::chrono::duration<double>;

// The registry's bound on a read of a volume, and a generous margin for a loaded machine.
constexpr auto answerBound = 3s;
constexpr auto margin = 10s;

class VolumeStallTest : public LiveRegistryTest {
 protected:
  void SetUp() override {
    QM_REQUIRE_ROOT();
    QM_REQUIRE_PROGRAM("unshare");
    QM_REQUIRE_PROGRAM("mkfs.ext4");
    QM_REQUIRE(qmtest::path_exists("/dev/fuse"), "/dev/fuse");
    LiveRegistryTest::SetUp();
  }

  // A loop device over a fresh image of 32 MiB, formatted ext4 when `ext4`.
  std::optional<qmtest::LoopDevice>& attach(std::optional<qmtest::LoopDevice>& loop, const std::string& file, bool ext4) {
    const std::string image = dir_.file(file);
    qmtest::make_sparse_file(image, 32 << 20);
    if (ext4) {
      EXPECT_EQ(qmtest::run({"mkfs.ext4", "-q", image}).status, 0);
    }
    loop.emplace(image);
    EXPECT_TRUE(loop->ok());
    if (loop->ok()) guard_.add(loop->device());
    return loop;
  }

  // Whether `call` returns within `limit` of real time; its time in `took`.
  static bool answersWithin(const std::function<void()>& call, std::chrono::steady_clock::duration limit,
                            Seconds& took) {
    const auto start = std::chrono::steady_clock::now();
    call();
    took = std::chrono::steady_clock::now() - start;
    return took <= limit;
  }

  qmtest::TempDir dir_;
  std::optional<qmtest::LoopDevice> served_, other_;
  // Declared after the devices, so that it unmounts whatever is left before the devices go.
  qmtest::DeviceMountsGuard guard_;
};

TEST_F(VolumeStallTest, ASilentVolumeHoldsUpNoOtherDeviceAndKeepsItsFigures) {
  if (!qmtest::in_private_mount_namespace()) {
    if (qmtest::run_test_in_private_mount_namespace()) GTEST_SKIP() << "skipped in its own mount namespace";
    return;
  }
  KVMediaControllerEnvironment env = KVMediaDefaultEnvironment();
  KVMediaController::setEnvironmentForTesting(env);
  ASSERT_TRUE(attach(served_, "served.img", false)->ok());
  ASSERT_TRUE(attach(other_, "other.img", true)->ok());
  std::shared_ptr<KVMedia> silent = registeredMedium(served_->name());
  std::shared_ptr<KVMedia> other = registeredMedium(other_->name());
  ASSERT_TRUE(silent && other);

  std::optional<qmtest::FuseTestMount> volume(std::in_place, dir_.file("served"), served_->device());
  ASSERT_TRUE(volume->ok()) << volume->error();
  ASSERT_TRUE(runUntil([&] { return silent->isMounted(); }, 20s));
  ASSERT_TRUE(controller_->synchronizeMountState(10s));
  const State before = KVMediaTesting::snapshot(*silent);
  ASSERT_EQ(before.e_fsBlockSize, qmtest::FuseTestMount::block_size);
  ASSERT_EQ(before.e_blockCount, qmtest::FuseTestMount::total_blocks);
  ASSERT_EQ(before.e_blockAvail, qmtest::FuseTestMount::available_blocks);
  ASSERT_EQ(before.e_blockFree, qmtest::FuseTestMount::free_blocks);

  volume->stop_serving();
  NotificationRecorder recorder;
  {
    // Another program mounts the other device: noticed by the table's own change event, though
    // the pass it makes first waits for the silent volume for the bound.
    ASSERT_EQ(mkdir(dir_.file("other").c_str(), 0755), 0);
    qmtest::Mount mount(other_->device(), dir_.file("other"), "ext4");
    ASSERT_TRUE(mount.ok());
    EXPECT_TRUE(runUntil([&] { return count(noticesOf(recorder, other), "KVMediaNotificationMounted") == 1; }, 20s))
        << "the mount";
    EXPECT_TRUE(other->isMounted());
  }
  EXPECT_TRUE(runUntil([&] { return count(noticesOf(recorder, other), "KVMediaNotificationUnmounted") == 1; }, 20s))
      << "the unmount";
  EXPECT_FALSE(other->isMounted());

  // The silent volume is still mounted with what it gave last, and questions about it come back.
  EXPECT_TRUE(silent->isMounted());
  Seconds took{};
  uint64_t available = 0;
  EXPECT_TRUE(answersWithin([&] { available = silent->availableSize(); }, answerBound + margin, took)) << took.count();
  EXPECT_EQ(available, qmtest::FuseTestMount::available_blocks * qmtest::FuseTestMount::block_size);
  KVMediaSpaceInfo space;
  EXPECT_TRUE(answersWithin([&] { space = silent->space(); }, answerBound + margin, took)) << took.count();
  EXPECT_EQ(space.totalBytes, qmtest::FuseTestMount::total_blocks * qmtest::FuseTestMount::block_size);
  const State after = KVMediaTesting::snapshot(*silent);
  EXPECT_EQ(after.e_fsBlockSize, before.e_fsBlockSize);
  EXPECT_EQ(after.e_blockCount, before.e_blockCount);
  EXPECT_EQ(after.e_blockAvail, before.e_blockAvail);
  EXPECT_EQ(after.e_blockFree, before.e_blockFree);
  EXPECT_EQ(after.e_volName, before.e_volName);
  EXPECT_EQ(count(noticesOf(recorder, silent), "KVMediaNotificationUnmounted"), 0u);

  // Nothing is left waiting: the connection is aborted, and the reads it held return.
  std::error_code ec;
  EXPECT_TRUE(platform::sys::abort_fuse_connection(volume->device(), ec)) << ec.message();
  volume.reset();
  EXPECT_TRUE(runUntil([&] { return !silent->isMounted(); }, 20s)) << "the silent volume's unmount";
}

TEST_F(VolumeStallTest, ASilentVolumeIsFreedByAbortingItsConnectionOnlyWhenItsServerIsTheToolsOwn) {
  if (!qmtest::in_private_mount_namespace()) {
    if (qmtest::run_test_in_private_mount_namespace()) GTEST_SKIP() << "skipped in its own mount namespace";
    return;
  }
  // The records of the tool's mounts are this namespace's own: the machine's are never touched.
  std::string error;
  ASSERT_TRUE(qmtest::cover_folder_privately(platform::volumes::default_record_dir, error)) << error;
  constexpr auto stallLimit = 5s;
  KVMediaControllerEnvironment env = KVMediaDefaultEnvironment();
  env.ownServerStallLimit = stallLimit;
  KVMediaController::setEnvironmentForTesting(env);
  ASSERT_TRUE(attach(served_, "served.img", false)->ok());
  std::shared_ptr<KVMedia> silent = registeredMedium(served_->name());
  ASSERT_TRUE(silent);
  qmtest::RecordCapture records;

  struct Case {
    const char* what;
    const char* folder;
    bool own;  // the volume operations keep a record of the mount with its server's process id
  } cases[] = {
      {"a server the tool started", "own", true},
      {"another program's server", "other", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string served = dir_.file(k.folder);
    std::optional<qmtest::FuseTestMount> volume(std::in_place, served, served_->device());
    ASSERT_TRUE(volume->ok()) << volume->error();
    if (k.own) {
      ASSERT_NO_FATAL_FAILURE(recordToolMount(platform::volumes::default_record_dir, served, volume->server()));
    }
    ASSERT_TRUE(runUntil([&] { return silent->isMounted(); }, 20s));

    volume->stop_serving();
    const auto stopped = std::chrono::steady_clock::now();
    // Given up at the bound of whichever read of it began first (the registry may have begun one;
    // the bound itself is measured on the fake clock by the registry's unit tests).
    Seconds took{};
    EXPECT_TRUE(answersWithin([&] { EXPECT_EQ(silent->fsInfoUsingCache(false), -1); }, answerBound + margin, took));

    // At the stall limit the registry aborts the connection of its own server, after which a call
    // on the volume fails at once (ENOTCONN) instead of waiting, and leaves another program's
    // alone, which it records.
    auto aborted = [&] {
      const std::optional<int> failed = platform::sys::read_volume(served, [served] {
        struct statvfs info {};
        return statvfs(served.c_str(), &info) == 0 ? 0 : errno;
      });
      return failed && *failed == ENOTCONN;
    };
    const std::string leftAloneRecord =
        "The server of " + served + " stopped answering; it is not the tool's own and is left alone";
    auto leftAlone = [&] {
      const std::vector<std::string> texts = records.texts();
      return std::find(texts.begin(), texts.end(), leftAloneRecord) != texts.end();
    };
    EXPECT_TRUE(qmtest::wait_for([&] { return aborted() || leftAlone(); }, stallLimit + 2 * margin))
        << "the registry never decided on the silent volume";
    // The limit counts from the start of the read that stalled, which the registry may have begun
    // a moment before the server stopped.
    const Seconds decidedAfter = std::chrono::steady_clock::now() - stopped;
    EXPECT_GE(decidedAfter, stallLimit - 1s);
    EXPECT_LE(decidedAfter, stallLimit + margin);
    EXPECT_EQ(aborted(), k.own);
    EXPECT_EQ(leftAlone(), !k.own);

    // Freed, the volume's unmount is not refused as busy (once the reads it held have left);
    // another program's goes with its server.
    if (k.own) {
      int unmounted = -1;
      EXPECT_TRUE(qmtest::wait_for([&] { return (unmounted = umount2(served.c_str(), 0)) == 0 || errno != EBUSY; }, margin));
      EXPECT_EQ(unmounted, 0) << std::strerror(errno);
    }
    volume.reset();
    EXPECT_TRUE(runUntil([&] { return !silent->isMounted(); }, 20s));
  }
}

}  // namespace
