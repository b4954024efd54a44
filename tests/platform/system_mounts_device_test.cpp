// This machine's real answers, against findmnt, swapon and lsblk: the facts of the root file
// system's mount, the disk that holds the system, and the mount-table watcher seeing a mount come
// and go.
#include <poll.h>

#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/iokit/system_disk.h"
#include "platform/sys/mount_facts.h"
#include "platform/sys/mount_table_watcher.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/mount.h"
#include "tests/support/temp_dir.h"

namespace {

std::set<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::set<std::string> all;
  for (std::string w; in >> w;) all.insert(w);
  return all;
}

TEST(SystemMountsDevice, TheRootMountsFactsAgreeWithFindmnt) {
  QM_REQUIRE_PROGRAM("findmnt");
  platform::sys::MountFacts facts;
  std::error_code ec;
  ASSERT_TRUE(platform::sys::mount_facts_of("/", facts, ec)) << ec.message();
  EXPECT_EQ(facts.mount_point, qmtest::check_output_trimmed({"findmnt", "-n", "-o", "TARGET", "/"}));
  EXPECT_EQ(facts.fs_type, qmtest::check_output_trimmed({"findmnt", "-n", "-o", "FSTYPE", "/"}));
  const std::string options = qmtest::check_output_trimmed({"findmnt", "-n", "-o", "VFS-OPTIONS", "/"});
  EXPECT_EQ(facts.read_only, options.rfind("ro", 0) == 0 && (options.size() == 2 || options[2] == ','));
  const std::string source = qmtest::check_output_trimmed({"findmnt", "-n", "-o", "SOURCE", "/"});
  EXPECT_EQ(facts.local, source.rfind("/dev/", 0) == 0) << source;
  EXPECT_EQ(facts.owner, 0u);
}

TEST(SystemMountsDevice, TheSystemDiskIsWhatLsblkShowsBeneathTheSystemsMountsAndSwapAreas) {
  QM_REQUIRE_PROGRAM("findmnt");
  QM_REQUIRE_PROGRAM("lsblk");
  QM_REQUIRE_PROGRAM("swapon");
  // The devices of the system's mounts and swap areas and, inverted, every device they depend on.
  std::vector<std::string> sources;
  for (const char* place : platform::iokit::system_mount_points) {
    const qmtest::CommandResult found = qmtest::run({"findmnt", "-n", "-e", "-o", "SOURCE", "--mountpoint", place});
    for (const std::string& source : words(found.out)) sources.push_back(source);
  }
  for (const std::string& area : words(qmtest::run({"swapon", "--show=NAME", "--noheadings"}).out))
    sources.push_back(area);
  std::set<std::string> expected;
  for (const std::string& source : sources) {
    // On no block device (a container's overlay, tmpfs, a network file system): no disk is the
    // system's for it. The unit tests of system_disk_names give such cases on every machine.
    if (source.rfind("/dev/", 0) != 0) continue;
    for (const std::string& name : words(qmtest::check_output({"lsblk", "-s", "-r", "-n", "-o", "KNAME", source})))
      expected.insert(name);
  }
  const std::vector<std::string> names = platform::iokit::system_disk_names();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  const std::string root = qmtest::check_output_trimmed({"findmnt", "-n", "-e", "-o", "SOURCE", "/"});
  if (root.rfind("/dev/", 0) == 0) {
    ASSERT_FALSE(names.empty());
    EXPECT_EQ("/dev/" + names.front(), qmtest::check_output_trimmed({"realpath", root}));
  }
}

TEST(SystemMountsDevice, TheWatcherSeesAMountComeAndGo) {
  QM_REQUIRE_ROOT();
  std::error_code ec;
  auto watcher = platform::sys::MountTableWatcher::open(ec);
  ASSERT_TRUE(watcher) << ec.message();
  qmtest::TempDir place;
  // Other programs mount and unmount meanwhile: only this place's mount counts.
  auto wait_for = [&](bool appearing) {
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
  EXPECT_TRUE(wait_for(false)) << "unmount";
}

}  // namespace
