// The list of mounted volumes, read from a mount table of the test's own: which mounts are
// volumes, their file-system codes, figures, names and device paths. The devices are those of the
// USB stick's fixture tree; the figures and names come from the test.
#include "media/tool_view/volumes.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/semaphore.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/testing.h"
#include "platform/sys/volume_read.h"
#include "tests/support/log_capture.h"
#include "tests/support/sysfs_fixture_registry.h"
#include "tests/support/temp_dir.h"

namespace {

class VolumesTest : public ::testing::Test {
 protected:
  VolumesTest() {
    // The kernel's links from device numbers to devices, which the fixture tree lacks.
    const std::string links = tree_.dir.path() + "/dev/block";
    std::filesystem::create_directories(links);
    for (const auto& [number, name] : std::map<std::string, std::string>{{"8:16", "sdb"}, {"8:17", "sdb1"}, {"8:18", "sdb2"}})
      EXPECT_EQ(symlink(("../../class/block/" + name).c_str(), (links + "/" + number).c_str()), 0);
    sources_.mountinfo = tmp_.file("mountinfo");
    sources_.sysfsRoot = tree_.dir.path();
    sources_.isBlockDevice = [](const std::string& path) { return path.rfind("/dev/sd", 0) == 0; };
    sources_.statistics = [this](const std::string& mountPoint, platform::sys::volume_statistics& out) {
      auto found = figures_.find(mountPoint);
      if (found == figures_.end()) return false;
      out = found->second;
      return true;
    };
    sources_.displayName = [this](const std::string& mountPoint) -> std::optional<std::string> {
      auto found = names_.find(mountPoint);
      if (found == names_.end()) return std::nullopt;
      return found->second;
    };
  }

  std::vector<KV::Volume> volumes(const std::vector<std::string>& table) {
    std::ofstream out(sources_.mountinfo, std::ios::trunc);
    int id = 100;
    for (const std::string& row : table) out << id++ << " 1 " << row << "\n";
    out.close();
    return VolumesPlatform_(sources_);
  }

  // Fewer blocks available than free, as where some are kept for root: a count taken from the
  // wrong one shows.
  static platform::sys::volume_statistics figures(uint64_t fragment, uint64_t total, uint64_t free) {
    platform::sys::volume_statistics s;
    s.fragment_size = fragment;
    s.total_blocks = total;
    s.free_blocks = free;
    s.available_blocks = free / 2;
    return s;
  }

  qmtest::SysfsFixtureRegistry tree_{"usb_stick"};
  qmtest::TempDir tmp_;
  KV::VolumeSources sources_;
  std::map<std::string, platform::sys::volume_statistics> figures_;
  std::map<std::string, std::string> names_;
};

TEST_F(VolumesTest, EachKindOfFileSystemHasItsCode) {
  struct Case {
    const char* type;  // as the mount table names it
    int32_t code;
  } cases[] = {
      {"hfsplus", 5}, {"hfs", 5},        {"fuse.hfsplus", 5}, {"vfat", 2},  {"msdos", 2},
      {"ntfs3", 1},   {"ntfs", 1},       {"exfat", 4},        {"apfs", 11}, {"iso9660", 6},
      {"ext4", 0},    {"ext2", 0},       {"xfs", 0},          {"udf", 0},
      // Kinds are compared exactly: no Linux type is spelt in capitals.
      {"HFS", 0},     {"HFSPLUS", 0},    {"Hfsplus", 0},
  };
  for (const Case& c : cases) {
    const std::string options = std::string(c.type).rfind("fuse", 0) == 0 ? "rw,user_id=0,group_id=0" : "rw";
    const std::string device = std::string(c.type).rfind("fuse", 0) == 0 ? "0:50" : "8:17";
    const std::vector<KV::Volume> list = volumes({device + " / /media/V rw - " + c.type + " /dev/sdb1 " + options});
    ASSERT_EQ(list.size(), 1u) << c.type;
    EXPECT_EQ(list[0].fsCode, c.code) << c.type;
  }
}

TEST_F(VolumesTest, OnlyLocalBrowsableVolumesOutsideDevAreListed) {
  const std::vector<KV::Volume> list = volumes({
      "8:1 / / rw - ext4 /dev/sda1 rw",
      "0:5 / /dev rw - devtmpfs udev rw",
      "8:17 / /dev rw - ext4 /dev/sdb1 rw",                          // a volume mounted over /dev
      "0:22 / /run rw - tmpfs tmpfs rw",
      "8:17 / /media/First rw - ext4 /dev/sdb1 rw",
      "8:17 /inner /srv/bound rw - ext4 /dev/sdb1 rw",               // a bind mount of a folder in it
      "0:60 / /mnt/nfs rw - nfs4 server:/export rw",
      "8:18 / /mnt/nfs-on-a-device rw - nfs /dev/sdb2 rw",           // a network type: never local
      "0:61 / /mnt/share rw - cifs //server/share rw",
      "0:62 / /mnt/ssh rw - fuse.sshfs user@host: rw,user_id=0,group_id=0",
      "0:50 / /media/Served rw - fuse.hfsplus /dev/sdb2 rw,user_id=0,group_id=0",
      "0:51 / /home/u/Fake rw - fuse.hfsplus /dev/sdb2 rw,user_id=1000,group_id=1000",
      "0:40 / /snap rw - overlay overlay rw",
  });
  std::vector<std::string> listed;
  for (const KV::Volume& v : list) listed.push_back(v.mountPoint);
  EXPECT_EQ(listed, (std::vector<std::string>{"/", "/media/First", "/media/Served"}));
}

TEST_F(VolumesTest, FiguresNamesAndDevicePaths) {
  figures_["/media/Full"] = figures(4096, 1000, 250);
  figures_["/media/Zero"] = figures(4096, 0, 0);
  figures_["/media/Odd"] = figures(512, 100, 200);  // more free than there is
  figures_["/media/Huge"] = figures(1ull << 20, 1ull << 50, 0);  // beyond a signed 64-bit count
  names_["/media/Full"] = "Full Volume";
  names_["/media/Zero"] = "";
  const std::vector<KV::Volume> list = volumes({
      "8:17 / /media/Full rw - ext4 /dev/sdb1 rw",
      "8:16 / /media/Zero ro,noatime - vfat /dev/sdb ro",
      "0:50 / /media/Odd rw - fuse.hfsplus /dev/sdb2 rw,user_id=0,group_id=0",
      "8:18 / /media/Huge rw - xfs /dev/sdb2 rw",
      "8:18 / /media/Unread rw - xfs /dev/sdb2 rw",
  });
  struct Expected {
    std::string mountPoint, displayName, raw, whole;
    bool readOnly;
    int64_t total, used;
  } expected[] = {
      {"/media/Full", "Full Volume", "/dev/sdb1", "/dev/sdb", false, 4096000, 3072000},
      {"/media/Zero", "Zero", "/dev/sdb", "/dev/sdb", true, 0, 0},
      {"/media/Odd", "Odd", "/dev/sdb2", "/dev/sdb", false, 51200, 0},
      {"/media/Huge", "Huge", "/dev/sdb2", "/dev/sdb", false, 0, 0},
      {"/media/Unread", "Unread", "/dev/sdb2", "/dev/sdb", false, 0, 0},
  };
  ASSERT_EQ(list.size(), std::size(expected));
  for (size_t i = 0; i < list.size(); ++i) {
    const KV::Volume& v = list[i];
    const Expected& e = expected[i];
    SCOPED_TRACE(e.mountPoint);
    EXPECT_EQ(v.mountPoint, e.mountPoint);
    EXPECT_EQ(v.displayName, e.displayName);
    EXPECT_EQ(v.rawDevicePath, e.raw);
    EXPECT_EQ(v.wholeDiskRawPath, e.whole);
    EXPECT_EQ(v.readOnly, e.readOnly);
    EXPECT_EQ(v.totalBytes, e.total);
    EXPECT_EQ(v.usedBytes, e.used);
    EXPECT_EQ(v.reserved1, 0u);
    EXPECT_EQ(v.reserved2, -1);
    EXPECT_FALSE(v.icon16);
    EXPECT_FALSE(v.icon);
  }
}

// A volume whose server does not answer, on the fake clock: its name waits until the test lets it
// go (or, should the list wait for it, a minute of virtual time passes).
class SilentVolumeTest : public VolumesTest {
 protected:
  SilentVolumeTest() {
    platform::sys::VolumeReadPolicy policy;
    policy.bound = std::chrono::seconds(3);
    platform::sys::set_volume_read_policy(std::move(policy));
    // Past its release the silent volume's reads touch nothing of the fixture's, which may be gone.
    sources_.displayName = [answered = sources_.displayName, release = release_](const std::string& mountPoint) {
      if (mountPoint != kSilent) return answered(mountPoint);
      release->wait_for(std::chrono::minutes(1));
      release->signal();
      return std::optional<std::string>();
    };
    sources_.statistics = [answered = sources_.statistics](const std::string& mountPoint,
                                                           platform::sys::volume_statistics& out) {
      return mountPoint != kSilent && answered(mountPoint, out);
    };
  }
  ~SilentVolumeTest() override {
    release_->signal();
    main_->run_for(std::chrono::seconds(1));
    platform::sys::set_volume_read_policy({});
  }

  static constexpr const char* kSilent = "/media/Silent";
  platform::runtime::testing::ScopedRuntime runtime_{platform::runtime::testing::ClockMode::fake};
  const std::shared_ptr<platform::runtime::RunLoop> main_ = platform::runtime::RunLoop::main();
  std::shared_ptr<platform::dispatch::Semaphore> release_ = std::make_shared<platform::dispatch::Semaphore>(0);
};

TEST_F(SilentVolumeTest, IsLeftOutWithinTheBoundAndNamed) {
  names_["/media/First"] = "First";
  names_["/media/Last"] = "Last";
  qmtest::LogCapture log;
  const platform::Clock::time_point start = platform::Clock::now();
  const std::vector<KV::Volume> list = volumes({
      "8:17 / /media/First rw - ext4 /dev/sdb1 rw",
      "0:50 / /media/Silent rw - fuse.ntfs /dev/sdb2 rw,user_id=0,group_id=0",
      "8:16 / /media/Last rw - ext4 /dev/sdb rw",
  });
  EXPECT_EQ(platform::Clock::now() - start, std::chrono::seconds(3)) << "the bound, not the volume's answer";
  std::vector<std::string> listed;
  for (const KV::Volume& v : list) listed.push_back(v.displayName);
  EXPECT_EQ(listed, (std::vector<std::string>{"First", "Last"}));
  EXPECT_EQ(log.text(), "[2] VolumesPlatform_: /media/Silent does not answer: passed over\n");
}

TEST_F(VolumesTest, AnUnreadableTableListsNothing) {
  sources_.mountinfo = tmp_.file("missing");
  EXPECT_TRUE(VolumesPlatform_(sources_).empty());
}

}  // namespace
