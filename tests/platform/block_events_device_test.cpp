// The kernel's own block events, read through the real netlink source, followed by the device
// tracker while a loop device is attached, given partitions by hand and detached.
#include <poll.h>

#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include "platform/iokit/block_device_monitor.h"
#include "platform/iokit/kernel_block_events.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/loop_device.h"
#include "tests/support/temp_dir.h"

namespace {

namespace iokit = platform::iokit;
using iokit::DeviceNotice;
using Kind = DeviceNotice::Kind;
using Notices = std::vector<DeviceNotice>;

// Follows the notices about one loop device and its partitions; other programs attach loop
// devices of their own meanwhile.
class LoopWatch {
 public:
  explicit LoopWatch(iokit::BlockDeviceMonitor& monitor) : monitor_(monitor) {}

  void follow(const std::string& disk) { pattern_ = std::regex(disk + "(p[0-9]+)?"); }

  // Handles what waits: the device that the next attach takes may have been another program's a
  // moment ago, and the kernel has already sent the events of its detach.
  void settle() {
    pollfd p{monitor_.descriptor(), POLLIN, 0};
    while (poll(&p, 1, 0) == 1) monitor_.read_events();
  }

  // Reads events until `last` has come, for at most five seconds; the notices about the device.
  Notices until(const DeviceNotice& last) {
    Notices seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{monitor_.descriptor(), POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      for (auto& notice : monitor_.read_events()) {
        if (!std::regex_match(notice.name, pattern_)) continue;
        seen.push_back(notice);
        if (notice == last) return seen;
      }
    }
    ADD_FAILURE() << "no " << last.name << " notice in time";
    return seen;
  }

  // The notices about the device among `notices`.
  Notices about(const Notices& notices) const {
    Notices mine;
    for (const DeviceNotice& notice : notices)
      if (std::regex_match(notice.name, pattern_)) mine.push_back(notice);
    return mine;
  }

 private:
  iokit::BlockDeviceMonitor& monitor_;
  std::regex pattern_{"^$"};
};

TEST(KernelBlockEventsDevice, ALoopDeviceAttachedPartitionedAndDetachedBecomesNotices) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("partx");
  qmtest::TempDir tmp;
  const std::string image = tmp.file("disk.img");
  qmtest::make_gpt_image(image, 64 << 20, {16, 16});

  std::error_code ec;
  auto source = iokit::KernelBlockEvents::open(ec);
  ASSERT_TRUE(source) << ec.message();
  iokit::BlockDeviceMonitor monitor(std::move(source), iokit::SysfsReader("/sys"));
  LoopWatch watch(monitor);
  monitor.discover();
  watch.settle();

  qmtest::LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  const std::string disk = loop.name(), p1 = disk + "p1", p2 = disk + "p2";
  watch.follow(disk);
  // A program that had the device until just now may still show as its detach.
  const Notices attached = watch.until({Kind::matched, disk});
  ASSERT_FALSE(attached.empty());
  EXPECT_EQ(attached.back(), (DeviceNotice{Kind::matched, disk}));

  ASSERT_EQ(qmtest::run({"partx", "-a", loop.device()}).status, 0);
  EXPECT_EQ(watch.until({Kind::matched, p2}), (Notices{{Kind::matched, p1}, {Kind::matched, p2}}));

  // The partitions outlive the detach on this kernel, but not in the registry.
  ASSERT_EQ(qmtest::run({"losetup", "-d", loop.device()}).status, 0);
  EXPECT_EQ(watch.until({Kind::terminated, disk}),
            (Notices{{Kind::terminated, p1}, {Kind::terminated, p2}, {Kind::terminated, disk}}));
  EXPECT_TRUE(qmtest::path_exists("/sys/class/block/" + p1));
  EXPECT_EQ(watch.about(monitor.rescan()), Notices{}) << "left-over partition nodes are no media";

  qmtest::run({"partx", "-d", loop.device()});
  loop.disown();
}

}  // namespace
