// The machine's disk events as the registry takes them, where the kernel's events cannot be had:
// the console is told why, and the device list is read again every second instead; and the table
// of mounted file systems: one mount pass for each change of it, and a table that cannot be read
// read again until it can. On the fake clock, over a hand-made sysfs tree and a mount table file.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include "media/registry/media_disk_event_source.h"
#include "platform/iokit/block_device_monitor.h"
#include "tests/media/media_fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/record_capture.h"
#include "tests/support/temp_dir.h"

namespace {

class MediaDiskEventSourceTest : public FixtureTreeTest {
 protected:
  // The registry's source over the USB stick's tree, without kernel events.
  void useSourceWithoutKernelEvents() {
    useTree("usb_stick");
    qmtest::write_file(mountinfo_.file("mountinfo"), "");
    // The mount table's 8:17 and 8:18 are the tree's sdb1 and sdb2.
    std::filesystem::create_directories(tree_->dir.path() + "/dev/block");
    for (const auto& [link, name] : {std::pair{"8:17", "sdb1"}, std::pair{"8:18", "sdb2"}})
      EXPECT_EQ(symlink((std::string("../../class/block/") + name).c_str(), (tree_->dir.path() + "/dev/block/" + link).c_str()), 0);
    KVMediaControllerEnvironment env = environment();
    env.mountinfo = mountinfo_.file("mountinfo");
    env.sysfsRoot = tree_->dir.path();
    env.ioServicePlane = std::make_shared<KVRegistryServicePlane>(tree_->registry);
    env.diskOperations = std::make_shared<ScriptedDiskOperations>();
    const std::string sysfs = tree_->dir.path();
    const std::string mountinfo = mountinfo_.file("mountinfo");
    env.makeEventSource = [sysfs, mountinfo]() -> std::unique_ptr<KVMediaEventSource> {
      KVMediaDiskEventSource::Parts parts;
      parts.openDevices = [sysfs] {
        return std::make_unique<platform::iokit::BlockDeviceMonitor>(
            nullptr, platform::iokit::SysfsReader(sysfs), std::make_error_code(std::errc::permission_denied));
      };
      parts.mountinfo = mountinfo;
      parts.sysfsRoot = sysfs;
      return std::make_unique<KVMediaDiskEventSource>(std::move(parts));
    };
    KVMediaController::setEnvironmentForTesting(env);
  }

  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const std::shared_ptr<KVMedia>& media : controller()->media()) out.push_back(media->bsdName());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Replaces the mount table at once, as the kernel's changes: a reader never sees half of it.
  void setMountTable(const std::string& lines) {
    const std::string table = mountinfo_.file("mountinfo");
    qmtest::write_file(table + ".new", lines);
    ASSERT_EQ(std::rename((table + ".new").c_str(), table.c_str()), 0);
  }
  // The mountinfo line of the tree's partition sdb1 (8:17) or sdb2 (8:18) mounted on `folder`.
  std::string mountLine(int id, const std::string& name, const std::string& folder) {
    const std::string device = name == "sdb1" ? "8:17" : "8:18";
    return std::to_string(id) + " 25 " + device + " / " + mountinfo_.file(folder) + " rw,relatime shared:1 - ext4 /dev/" +
           name + " rw\n";
  }

  qmtest::TempDir mountinfo_;
};

TEST_F(MediaDiskEventSourceTest, WithoutKernelEventsTheConsoleIsToldAndTheDeviceListIsReadEverySecond) {
  useSourceWithoutKernelEvents();
  qmtest::LogCapture log;
  NotificationRecorder recorder;
  ASSERT_TRUE(controller());
  EXPECT_EQ(log.text(),
            "[1] Cannot receive the kernel's device events (" + std::make_error_code(std::errc::permission_denied).message() +
                "); looking for disks every 1000 ms instead\n");
  runMainLoop(0.5);
  EXPECT_EQ(names(), (std::vector<std::string>{"sdb", "sdb1", "sdb2"}));
  EXPECT_TRUE(controller()->initialDiscoveryCompleted());

  // A partition that goes is noticed by the next look at the list.
  ASSERT_EQ(unlink((tree_->dir.path() + "/class/block/sdb2").c_str()), 0);
  runMainLoop(0.4);
  EXPECT_EQ(names(), (std::vector<std::string>{"sdb", "sdb1", "sdb2"}));
  runMainLoop(1.0);
  EXPECT_EQ(names(), (std::vector<std::string>{"sdb", "sdb1"}));
}

TEST_F(MediaDiskEventSourceTest, OneChangeOfTheMountTableMakesOneMountPass) {
  useSourceWithoutKernelEvents();
  for (const char* folder : {"a", "b", "c"}) ASSERT_EQ(mkdir(mountinfo_.file(folder).c_str(), 0755), 0);
  setMountTable(mountLine(9040, "sdb1", "a"));
  ASSERT_TRUE(controller());
  runMainLoop(0.5);
  ASSERT_TRUE(controller()->mediaWithBSDName("sdb1")->isMounted());

  // One mount went, two came (sdb1 moved, sdb2 mounted): one look at every mounted volume.
  qmtest::RecordCapture records;
  setMountTable(mountLine(9041, "sdb1", "c") + mountLine(9042, "sdb2", "b"));
  ASSERT_TRUE(controller()->synchronizeMountState(std::chrono::seconds(10)));
  size_t passes = 0;
  for (const qmtest::LogRecord& record : records.records())
    if (record.event == 1 && record.text == "g::kvmedia.updateMountStatus") ++passes;
  EXPECT_EQ(passes, 1u);
  EXPECT_EQ(controller()->mediaWithBSDName("sdb1")->mountPoint(), mountinfo_.file("c"));
  EXPECT_TRUE(controller()->mediaWithBSDName("sdb2")->isMounted());
}

TEST_F(MediaDiskEventSourceTest, AMountTableThatCannotBeReadIsReadAgainUntilItCan) {
  useSourceWithoutKernelEvents();
  ASSERT_EQ(mkdir(mountinfo_.file("a").c_str(), 0755), 0);
  ASSERT_TRUE(controller());
  runMainLoop(0.5);
  std::shared_ptr<KVMedia> volume = controller()->mediaWithBSDName("sdb1");
  ASSERT_TRUE(volume);

  // The table changes, and the one read that its change signal makes fails (a line the table
  // refuses, as a read cut short would give); nothing else will signal the change.
  qmtest::LogCapture log;
  NotificationRecorder recorder;
  setMountTable("this is no mountinfo line\n" + mountLine(9040, "sdb1", "a"));
  ASSERT_TRUE(controller()->synchronizeMountState(std::chrono::seconds(10)));
  EXPECT_FALSE(volume->isMounted());
  setMountTable(mountLine(9040, "sdb1", "a"));
  runMainLoop(0.05);
  EXPECT_FALSE(volume->isMounted()) << "read again before the first delay";
  runMainLoop(0.15);
  EXPECT_TRUE(volume->isMounted());
  runMainLoop(1.0);
  const std::vector<std::string> names = recorder.names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "KVMediaNotificationMounted"), 1);
  EXPECT_EQ(log.text(), "[2] KVMediaController: Cannot read the table of mounted file systems (" +
                            std::make_error_code(std::errc::invalid_argument).message() + "); trying again\n");
}

}  // namespace
