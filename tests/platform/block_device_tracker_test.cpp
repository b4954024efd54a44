// The device tracker over scripted events and a hand-made sysfs tree that the test changes as the
// kernel does: what each sequence of events, and each scan, tells the media registry.
#include "platform/iokit/block_device_tracker.h"

#include <poll.h>

#include <ostream>

#include <gtest/gtest.h>

#include "platform/iokit/block_device_monitor.h"
#include "platform/iokit/scripted_block_events.h"
#include "tests/support/descriptors.h"
#include "tests/support/fake_block_layer.h"
#include "tests/support/log_capture.h"

namespace platform::iokit {

// Lists of notices that differ then show which devices, not the notices' bytes.
void PrintTo(const DeviceNotice& notice, std::ostream* out) {
  switch (notice.kind) {
    case DeviceNotice::Kind::matched: *out << "matched "; break;
    case DeviceNotice::Kind::terminated: *out << "terminated "; break;
    case DeviceNotice::Kind::refreshed: *out << "refreshed "; break;
    case DeviceNotice::Kind::discovery_completed: *out << "discovery completed"; break;
  }
  *out << notice.name;
}

}  // namespace platform::iokit

namespace {

using platform::iokit::BlockAction;
using platform::iokit::BlockDeviceMonitor;
using platform::iokit::BlockDeviceTracker;
using platform::iokit::BlockEvent;
using platform::iokit::DeviceNotice;
using platform::iokit::ScriptedBlockEvents;
using qmtest::FakeBlockLayer;
using Kind = DeviceNotice::Kind;
using Notices = std::vector<DeviceNotice>;

DeviceNotice matched(const std::string& name) { return {Kind::matched, name}; }
DeviceNotice terminated(const std::string& name) { return {Kind::terminated, name}; }
DeviceNotice refreshed(const std::string& name) { return {Kind::refreshed, name}; }
const DeviceNotice completed{Kind::discovery_completed, ""};

BlockEvent change(const std::string& disk, uint64_t diskseq, bool media_change = false) {
  return FakeBlockLayer::disk_event(BlockAction::change, disk, diskseq, media_change);
}
BlockEvent added(const std::string& partition, const std::string& disk, uint64_t diskseq) {
  return FakeBlockLayer::partition_event(BlockAction::add, partition, disk, diskseq);
}
BlockEvent removed(const std::string& partition, const std::string& disk, uint64_t diskseq) {
  return FakeBlockLayer::partition_event(BlockAction::remove, partition, disk, diskseq);
}

class BlockDeviceTrackerTest : public ::testing::Test {
 protected:
  BlockDeviceTrackerTest() {
    layer_.add_disk("vda", 4096, 1, 254, 0);
    layer_.add_disk("loop0", 0, 10);
  }

  // The tracker after its discovery, which the test has checked.
  BlockDeviceTracker& tracker() {
    if (!tracker_) {
      tracker_.emplace(layer_.sysfs());
      tracker_->discover();
    }
    return *tracker_;
  }

  // losetup: the kernel's change event comes with the new medium's number.
  Notices attach(uint64_t diskseq) {
    tracker();
    layer_.set_disk("loop0", 2048, diskseq);
    return tracker().handle({change("loop0", diskseq)});
  }
  // losetup -d: two change events with the number of the medium that goes; the kernel counts on.
  Notices detach(uint64_t diskseq) {
    layer_.set_disk("loop0", 0, diskseq + 1);
    return tracker().handle({change("loop0", diskseq), change("loop0", diskseq, true)});
  }

  FakeBlockLayer layer_;
  std::optional<BlockDeviceTracker> tracker_;
};

TEST_F(BlockDeviceTrackerTest, DiscoveryMatchesEachDiskThenItsPartitionsAndSkipsWhatHoldsNoMedium) {
  layer_.set_disk("loop0", 2048, 11);
  layer_.add_partition("loop0", 2, 1000);
  layer_.add_partition("loop0", 10, 1000);
  layer_.add_disk("loop1", 0, 20);                 // no image
  layer_.add_partition("loop1", 1, 1000);          // left over from an image that went
  layer_.add_disk("nvme0c0n1", 4096, 30, 259, 9);  // a per-path node
  layer_.hide("nvme0c0n1");
  layer_.add_disk("zram0", 0, 40, 253, 0);

  BlockDeviceTracker tracker(layer_.sysfs());
  EXPECT_EQ(tracker.discover(),
            (Notices{matched("loop0"), matched("loop0p2"), matched("loop0p10"), matched("vda"), completed}));
}

// A disk's event reads its partitions as a scan reads every device: neither takes a hidden one.
TEST_F(BlockDeviceTrackerTest, AHiddenPartitionIsNoMediumForADisksEventOrAScan) {
  tracker();
  layer_.set_disk("loop0", 2048, 11);
  layer_.add_partition("loop0", 1, 1000);
  layer_.hide(layer_.add_partition("loop0", 2, 1000));
  EXPECT_EQ(tracker().handle({change("loop0", 11)}), (Notices{matched("loop0"), matched("loop0p1")}));
  EXPECT_EQ(tracker().rescan(), Notices{});
}

TEST_F(BlockDeviceTrackerTest, AttachAddPartitionsAndDetachFollowTheLoopDeviceLifecycle) {
  EXPECT_EQ(attach(11), Notices{matched("loop0")});

  layer_.add_partition("loop0", 1, 1000);
  layer_.add_partition("loop0", 2, 1000);
  EXPECT_EQ(tracker().handle({added("loop0p1", "loop0", 11), added("loop0p2", "loop0", 11)}),
            (Notices{matched("loop0p1"), matched("loop0p2")}));

  // The partitions added by hand stay listed after the detach.
  EXPECT_EQ(detach(11), (Notices{terminated("loop0p1"), terminated("loop0p2"), terminated("loop0")}));
  EXPECT_FALSE(tracker().knows("loop0p1"));
  EXPECT_EQ(tracker().rescan(), Notices{});
}

TEST_F(BlockDeviceTrackerTest, AReusedNameIsANewMediumAndItsLeftOverPartitionsStayGone) {
  attach(11);
  layer_.add_partition("loop0", 1, 1000);
  tracker().handle({added("loop0p1", "loop0", 11)});

  // Detach and attach of another image, handled only once both are done.
  layer_.set_disk("loop0", 4096, 13);
  EXPECT_EQ(tracker().handle({change("loop0", 11), change("loop0", 11, true), change("loop0", 13)}),
            (Notices{terminated("loop0p1"), terminated("loop0"), matched("loop0"), refreshed("loop0")}));
  // loop0p1 is still listed, but belongs to the image that went.
  EXPECT_EQ(tracker().rescan(), Notices{});

  // partx -d and partx -a give the new image its own partition node.
  layer_.remove("loop0p1");
  layer_.add_partition("loop0", 1, 3000);
  EXPECT_EQ(tracker().handle({removed("loop0p1", "loop0", 13), added("loop0p1", "loop0", 13)}),
            Notices{matched("loop0p1")});
}

TEST_F(BlockDeviceTrackerTest, EventsHandledLateLeaveTheRegistryAsTheMachineIs) {
  // Attach, detach and attach again before the first event is read: the medium of the first
  // attach is never seen, the present one once.
  tracker();
  layer_.set_disk("loop0", 2048, 13);
  EXPECT_EQ(tracker().handle({change("loop0", 11), change("loop0", 11), change("loop0", 11, true)}),
            Notices{matched("loop0")});

  // A partition added for an earlier image is not the present image's.
  layer_.add_partition("loop0", 1, 1000);
  EXPECT_EQ(tracker().handle({added("loop0p1", "loop0", 11)}), Notices{});
}

TEST_F(BlockDeviceTrackerTest, ChangesOfAKnownMediumRefreshIt) {
  attach(11);
  layer_.add_partition("loop0", 1, 1000);
  tracker().handle({added("loop0p1", "loop0", 11)});

  layer_.set_disk("loop0", 8192, 11);  // losetup -c after the image grew
  EXPECT_EQ(tracker().handle({FakeBlockLayer::disk_event(BlockAction::change, "loop0", 11, false, true)}),
            Notices{refreshed("loop0")});
  EXPECT_EQ(tracker().handle({FakeBlockLayer::partition_event(BlockAction::change, "loop0p1", "loop0", 11)}),
            Notices{refreshed("loop0p1")});
  // Matched again under a known name (an add that the discovery already saw).
  EXPECT_EQ(tracker().handle({added("loop0p1", "loop0", 11)}), Notices{refreshed("loop0p1")});
}

TEST_F(BlockDeviceTrackerTest, RemovalOfADiskTakesItsPartitionsFirst) {
  layer_.add_disk("sdb", 8192, 50, 8, 16);
  layer_.add_partition("sdb", 1, 1000);
  layer_.add_partition("sdb", 2, 1000);
  tracker();

  // A drive pulled out: the kernel removes the partitions, then the disk; a tracker that reads
  // only the disk's event still drops the partitions, before the disk.
  layer_.remove("sdb");
  EXPECT_EQ(tracker().handle({FakeBlockLayer::disk_event(BlockAction::remove, "sdb", 50)}),
            (Notices{terminated("sdbp1"), terminated("sdbp2"), terminated("sdb")}));
  EXPECT_EQ(tracker().handle({removed("sdbp1", "sdb", 50)}), Notices{});
}

TEST_F(BlockDeviceTrackerTest, EventsThatConcernNoMediumAreIgnored) {
  tracker();
  layer_.add_disk("loop8", 0, 60);  // a new, empty loop device
  BlockEvent other_subsystem = change("vda", 1);
  other_subsystem.subsystem = "bdi";
  BlockEvent other_type = change("vda", 1);
  other_type.type = platform::iokit::BlockDeviceType::other;
  BlockEvent moved = change("vda", 1);
  moved.action = BlockAction::other;

  const std::vector<std::pair<const char*, BlockEvent>> cases = {
      {"another subsystem", other_subsystem},
      {"another device type", other_type},
      {"a disk without a medium", FakeBlockLayer::disk_event(BlockAction::add, "loop8", 60)},
      {"a device that is not listed", FakeBlockLayer::disk_event(BlockAction::add, "sdz", 1)},
      {"a partition of a disk without a medium", added("loop8p1", "loop8", 60)},
      {"removal of an unknown device", FakeBlockLayer::disk_event(BlockAction::remove, "sdz", 1)},
  };
  for (const auto& [what, event] : cases) EXPECT_EQ(tracker().handle({event}), Notices{}) << what;
  EXPECT_EQ(tracker().handle({moved}), Notices{refreshed("vda")}) << "a known disk's other event";
}

TEST_F(BlockDeviceTrackerTest, ARescanFindsWhatWentAndCameWithoutEvents) {
  layer_.add_disk("loop1", 2048, 20);
  layer_.add_partition("loop1", 1, 1000);
  attach(11);

  layer_.remove("loop1");                // gone without an event
  layer_.set_disk("loop0", 0, 12);       // detached
  layer_.add_disk("loop2", 4096, 30);    // attached
  layer_.set_disk("vda", 8192, 1);       // grown
  EXPECT_EQ(tracker().rescan(), (Notices{terminated("loop0"), terminated("loop1p1"), terminated("loop1"),
                                         matched("loop2"), refreshed("vda")}));

  layer_.set_disk("loop2", 4096, 32);  // another image under the name
  EXPECT_EQ(tracker().rescan(), (Notices{terminated("loop2"), matched("loop2")}));
}

TEST_F(BlockDeviceTrackerTest, AKernelWithoutSequenceNumbersUsesTheEventsOwn) {
  tracker();
  layer_.set_disk("loop0", 2048, std::nullopt);
  EXPECT_EQ(tracker().handle({change("loop0", 11)}), Notices{matched("loop0")});
  EXPECT_EQ(tracker().handle({change("loop0", 11)}), Notices{refreshed("loop0")});
  EXPECT_EQ(tracker().handle({change("loop0", 13)}), (Notices{terminated("loop0"), matched("loop0")}));
}

TEST_F(BlockDeviceTrackerTest, AMediumThatCameBackWithItsOwnSequenceNumberGetsItsPartitionsBack) {
  attach(11);
  layer_.add_partition("loop0", 1, 1000);
  layer_.add_partition("loop0", 2, 1000);
  tracker().handle({added("loop0p1", "loop0", 11), added("loop0p2", "loop0", 11)});

  // The size reads 0 for a moment (a bridge that lost the capacity, an image cut and grown back):
  // no medium then, the same one after.
  layer_.set_disk("loop0", 0, 11);
  EXPECT_EQ(tracker().handle({change("loop0", 11)}),
            (Notices{terminated("loop0p1"), terminated("loop0p2"), terminated("loop0")}));
  layer_.set_disk("loop0", 2048, 11);
  EXPECT_EQ(tracker().handle({change("loop0", 11)}), (Notices{matched("loop0"), matched("loop0p1"), matched("loop0p2")}));
  EXPECT_EQ(tracker().rescan(), Notices{});

  // The same through scans alone.
  layer_.set_disk("loop0", 0, 11);
  EXPECT_EQ(tracker().rescan(), (Notices{terminated("loop0p1"), terminated("loop0p2"), terminated("loop0")}));
  layer_.set_disk("loop0", 2048, 11);
  EXPECT_EQ(tracker().rescan(), (Notices{matched("loop0"), matched("loop0p1"), matched("loop0p2")}));

  // Another medium does not take the nodes that the first one left.
  detach(11);
  layer_.set_disk("loop0", 2048, 13);
  EXPECT_EQ(tracker().handle({change("loop0", 13)}), Notices{matched("loop0")});
  EXPECT_EQ(tracker().rescan(), Notices{});
}

// The device tree cannot be read at all: the process has no descriptor left for a listing or a
// file. Nothing is taken for gone, and once it can be read again one scan brings every change.
TEST_F(BlockDeviceTrackerTest, DevicesThatCannotBeReadAreKeptUntilAScanCanReadThem) {
  layer_.add_disk("sdb", 8192, 50, 8, 16);
  layer_.add_partition("sdb", 1, 1000);
  layer_.add_partition("sdb", 2, 1000);
  auto owned = std::make_unique<ScriptedBlockEvents>();
  ScriptedBlockEvents& source = *owned;
  BlockDeviceMonitor monitor(std::move(owned), layer_.sysfs());
  EXPECT_EQ(monitor.discover(), (Notices{matched("sdb"), matched("sdbp1"), matched("sdbp2"), matched("vda"), completed}));

  source.add(change("sdb", 50));
  source.add(FakeBlockLayer::partition_event(BlockAction::change, "sdbp1", "sdb", 50));
  source.lose_events();
  {
    qmtest::DescriptorShortage shortage;
    ASSERT_TRUE(shortage.active());
    EXPECT_EQ(monitor.read_events(), Notices{});  // the events, then the scan after the loss
    EXPECT_EQ(monitor.rescan(), Notices{});
  }
  EXPECT_EQ(monitor.read_failure(), std::error_code(EMFILE, std::generic_category()));

  // What changed meanwhile is found by the next scan, the one that the failure asks for.
  layer_.remove("sdbp2");
  layer_.add_partition("sdb", 3, 1000);
  EXPECT_EQ(monitor.rescan(), (Notices{terminated("sdbp2"), matched("sdbp3")}));
  EXPECT_FALSE(monitor.read_failure());

  // One file that fails once: its medium stays, and nothing changes when it reads again.
  layer_.make_unreadable("sdb", "size");
  EXPECT_EQ(monitor.rescan(), Notices{});
  source.add(change("sdb", 50));
  EXPECT_EQ(monitor.read_events(), Notices{});
  EXPECT_EQ(monitor.read_failure(), std::error_code(EISDIR, std::generic_category()));
  layer_.make_readable("sdb", "size");
  EXPECT_EQ(monitor.rescan(), Notices{});
  EXPECT_FALSE(monitor.read_failure());
}

// The monitor reads its source when the descriptor says so, and rescans when events were lost.
TEST_F(BlockDeviceTrackerTest, TheMonitorDropsEventsFromBeforeItsDiscoveryAndRescansAfterLosses) {
  auto owned = std::make_unique<ScriptedBlockEvents>();
  ScriptedBlockEvents& source = *owned;
  BlockDeviceMonitor monitor(std::move(owned), layer_.sysfs());
  EXPECT_FALSE(monitor.needs_rescans());

  layer_.set_disk("loop0", 2048, 11);
  source.add(change("loop0", 11));  // already seen by the discovery
  EXPECT_EQ(monitor.discover(), (Notices{matched("loop0"), matched("vda"), completed}));
  pollfd p{monitor.descriptor(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);

  layer_.add_disk("loop1", 2048, 20);
  source.lose_events();
  ASSERT_EQ(poll(&p, 1, 0), 1);
  EXPECT_EQ(monitor.read_events(), Notices{matched("loop1")});

}

// The monitor itself prints nothing: it keeps the reason for the media layer to report.
TEST(BlockDeviceMonitorTest, WithoutKernelEventsItKeepsTheReasonAndRescans) {
  qmtest::LogCapture log(1);
  auto monitor = BlockDeviceMonitor::open_system(platform::iokit::SysfsReader(), [](std::error_code& ec) {
    ec.assign(EACCES, std::system_category());
    return nullptr;
  });
  ASSERT_TRUE(monitor);
  EXPECT_TRUE(monitor->needs_rescans());
  EXPECT_EQ(monitor->descriptor(), -1);
  EXPECT_EQ(monitor->source_error(), std::error_code(EACCES, std::system_category()));
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(monitor->read_events(), Notices{});
}

}  // namespace
