// The machine's disk events as the registry takes them, where the kernel's events cannot be had:
// the console is told why, and the device list is read again every second instead. On the fake
// clock, over a hand-made sysfs tree.
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <gtest/gtest.h>

#include "media/registry/media_disk_event_source.h"
#include "platform/iokit/block_device_monitor.h"
#include "tests/media/media_fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

class MediaDiskEventSourceTest : public FixtureTreeTest {
 protected:
  // The registry's source over the USB stick's tree, without kernel events.
  void useSourceWithoutKernelEvents() {
    useTree("usb_stick");
    qmtest::write_file(mountinfo_.file("mountinfo"), "");
    KVMediaControllerEnvironment env = environment();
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

}  // namespace
