// This machine's real answers, against findmnt: the facts of the root file system's mount, and
// the mount-table watcher seeing a mount come and go.
#include <poll.h>

#include <gtest/gtest.h>

#include "platform/sys/mount_facts.h"
#include "platform/sys/mount_table_watcher.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/mount.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(SystemMountsDevice, TheRootMountsFactsAgreeWithFindmnt) {
  QM_REQUIRE_PROGRAM("findmnt");
  platform::sys::MountFacts facts;
  std::error_code ec;
  ASSERT_TRUE(platform::sys::mount_facts_of("/", facts, ec)) << ec.message();
  EXPECT_EQ(facts.mount_point, qmtest::check_output_trimmed({"findmnt", "-n", "-o", "TARGET", "/"}));
  EXPECT_EQ(facts.fs_type, qmtest::check_output_trimmed({"findmnt", "-n", "-o", "FSTYPE", "/"}));
  const std::string options = qmtest::check_output_trimmed({"findmnt", "-n", "-o", "VFS-OPTIONS", "/"});
  // The mount's options start with "ro" or "rw". The length or comma check keeps an option that
  // merely begins with those two letters from counting: "ro" and "ro,relatime" are read-only,
  // "rw,relatime" is not.
  EXPECT_EQ(facts.read_only, options.rfind("ro", 0) == 0 && (options.size() == 2 || options[2] == ','));
  const std::string source = qmtest::check_output_trimmed({"findmnt", "-n", "-o", "SOURCE", "/"});
  EXPECT_EQ(facts.local, source.rfind("/dev/", 0) == 0) << source;
  EXPECT_EQ(facts.owner, 0u);
}

TEST(SystemMountsDevice, TheWatcherSeesAMountComeAndGo) {
  QM_REQUIRE_ROOT();
  std::error_code ec;
  // Opened before the mount is made, so that the mount reaches it as a change.
  auto watcher = platform::sys::MountTableWatcher::open(ec);
  ASSERT_TRUE(watcher) << ec.message();
  qmtest::TempDir place;
  // Other programs mount and unmount meanwhile: only this place's mount counts.
  auto wait_for = [&](bool appearing) {
    // A poll that times out and a change at another place each use up a round, so the wait is
    // bounded: 20 rounds of at most 250 ms in poll, about 5 seconds.
    for (int round = 0; round < 20; ++round) {
      pollfd p{watcher->descriptor(), platform::sys::MountTableWatcher::poll_events, 0};
      if (poll(&p, 1, 250) != 1) continue;
      auto change = watcher->read_changes(ec);
      for (const auto& m : appearing ? change.appeared : change.went)
        if (m.target == place.path()) return true;
    }
    return false;
  };
  {
    qmtest::Mount mount("scratch", place.path(), "tmpfs", "size=1m");
    ASSERT_TRUE(mount.ok());
    EXPECT_TRUE(wait_for(true)) << "mount";
  }
  // The mount object's scope has ended by now, so its target must turn up among the mounts that
  // went.
  EXPECT_TRUE(wait_for(false)) << "unmount";
}

}  // namespace
