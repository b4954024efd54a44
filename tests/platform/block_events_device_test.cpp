// The kernel's own block events, read through the real netlink source, followed by the device
// tracker while a loop device is attached, given partitions by hand and detached, while another
// image takes its number, and while it is read again after its image grew.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "platform/iokit/block_device_monitor.h"
#include "platform/iokit/block_device_state.h"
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

  // Reads events until `last` has come; the notices about the device. The kernel sends them
  // within a millisecond: only a lost event meets the bound, however slow the machine.
  Notices until(const DeviceNotice& last) {
    Notices seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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

  // The notices about the device among `notices`, refreshes left out: a change event that a
  // command sends besides the ones a test waits for refreshes a medium, which changes nothing.
  Notices changes(const Notices& notices) const {
    Notices mine;
    for (const DeviceNotice& notice : about(notices))
      if (notice.kind != Kind::refreshed) mine.push_back(notice);
    return mine;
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

// The machine's monitor after its discovery, with nothing of the past waiting.
struct LiveMonitor {
  LiveMonitor() {
    std::error_code ec;
    auto source = iokit::KernelBlockEvents::open(ec);
    if (!source) {
      ADD_FAILURE() << ec.message();
      return;
    }
    monitor.emplace(std::move(source), iokit::SysfsReader("/sys"));
    watch.emplace(*monitor);
    monitor->discover();
    watch->settle();
  }
  bool ok() const { return monitor.has_value(); }

  std::optional<iokit::BlockDeviceMonitor> monitor;
  std::optional<LoopWatch> watch;
};

// Detaches, on every way out, a loop device that a test attached by its number.
struct DetachedAtEnd {
  std::string device;
  ~DetachedAtEnd() {
    if (!qmtest::detach_loop_device(device)) ADD_FAILURE() << "could not detach " << device;
  }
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
  qmtest::DetachedLoopNumber detached(loop);
  ASSERT_EQ(qmtest::run({"losetup", "-d", detached.device()}).status, 0);
  EXPECT_EQ(watch.until({Kind::terminated, disk}),
            (Notices{{Kind::terminated, p1}, {Kind::terminated, p2}, {Kind::terminated, disk}}));
  EXPECT_TRUE(qmtest::path_exists("/sys/class/block/" + p1));
  EXPECT_EQ(watch.about(monitor.rescan()), Notices{}) << "left-over partition nodes are no media";
}

TEST(KernelBlockEventsDevice, ALoopNumberThatAnotherImageTakesIsANewMediumWhoseOldPartitionsStayGone) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("partx");
  qmtest::TempDir tmp;
  const std::string first = tmp.file("first.img"), second = tmp.file("second.img");
  qmtest::make_gpt_image(first, 64 << 20, {16, 16});
  qmtest::make_gpt_image(second, 48 << 20, {24});
  LiveMonitor live;
  ASSERT_TRUE(live.ok());
  LoopWatch& watch = *live.watch;

  // No other test takes the number between the detach and the attach (DetachedLoopNumber); a
  // program that takes loop numbers without that lock may, and the scenario starts again on
  // another number.
  for (int attempt = 0; attempt < 3; ++attempt) {
    qmtest::LoopDevice loop(first);
    ASSERT_TRUE(loop.ok());
    const std::string device = loop.device(), disk = loop.name(), p1 = disk + "p1", p2 = disk + "p2";
    watch.follow(disk);
    ASSERT_FALSE(watch.until({Kind::matched, disk}).empty());
    ASSERT_EQ(qmtest::run({"partx", "-a", device}).status, 0);
    ASSERT_EQ(watch.changes(watch.until({Kind::matched, p2})), (Notices{{Kind::matched, p1}, {Kind::matched, p2}}));

    // The first image goes, its partition nodes left behind, and the second takes the number
    // at once: the events of both come to the tracker together.
    qmtest::DetachedLoopNumber detached(loop);
    ASSERT_EQ(qmtest::run({"losetup", "-d", device}).status, 0);
    if (qmtest::run({"losetup", device, second}).status != 0) continue;
    DetachedAtEnd attached{device};
    EXPECT_EQ(watch.changes(watch.until({Kind::matched, disk})),
              (Notices{{Kind::terminated, p1}, {Kind::terminated, p2}, {Kind::terminated, disk}, {Kind::matched, disk}}));
    EXPECT_TRUE(qmtest::path_exists("/sys/class/block/" + p2));
    EXPECT_EQ(watch.changes(live.monitor->rescan()), Notices{}) << "the nodes left behind are the first image's";

    // partx puts the second image's own partition in their place.
    qmtest::run({"partx", "-d", device});
    ASSERT_EQ(qmtest::run({"partx", "-a", device}).status, 0);
    EXPECT_EQ(watch.changes(watch.until({Kind::matched, p1})), (Notices{{Kind::matched, p1}}));
    // A fresh look at the machine sees what the events told.
    EXPECT_EQ(watch.about(iokit::BlockDeviceTracker(iokit::SysfsReader("/sys")).discover()),
              (Notices{{Kind::matched, disk}, {Kind::matched, p1}}));
    return;
  }
  FAIL() << "other programs took the loop number every time";
}

TEST(KernelBlockEventsDevice, AnImageThatGrewAndIsReadAgainRefreshesItsDisk) {
  QM_REQUIRE_ROOT();
  qmtest::TempDir tmp;
  const std::string image = tmp.file("growing.img");
  qmtest::make_sparse_file(image, 32 << 20);
  LiveMonitor live;
  ASSERT_TRUE(live.ok());
  LoopWatch& watch = *live.watch;
  qmtest::LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  const std::string disk = loop.name();
  watch.follow(disk);
  ASSERT_FALSE(watch.until({Kind::matched, disk}).empty());

  ASSERT_EQ(truncate(image.c_str(), 48 << 20), 0);
  ASSERT_EQ(qmtest::run({"losetup", "-c", loop.device()}).status, 0);
  EXPECT_EQ(watch.until({Kind::refreshed, disk}), (Notices{{Kind::refreshed, disk}}));
  const std::optional<iokit::BlockDeviceState> now = iokit::read_block_device(iokit::SysfsReader("/sys"), disk);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->size, uint64_t{48} << 20);
  EXPECT_EQ(watch.about(live.monitor->rescan()), Notices{}) << "a scan finds nothing the events did not tell";
}

}  // namespace
