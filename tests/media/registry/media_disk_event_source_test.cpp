// The machine's disk events as the registry takes them, where the kernel's events cannot be had:
// the console is told why, and the device list is read again every second instead; where the
// devices cannot be read for a while: their media stay, and the list is read again shortly; where
// a new medium cannot be read, by the source or by the registry's queue after it: it is read again
// until it is; and the table of mounted file systems: one mount pass for each change of it, and a
// table that cannot be read read again until it can. On the fake clock, over a hand-made sysfs
// tree and a mount table file.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media/registry/media_disk_event_source.h"
#include "platform/iokit/block_device_monitor.h"
#include "platform/iokit/scripted_block_events.h"
#include "platform/runtime/thread.h"
#include "tests/media/media_fakes.h"
#include "tests/support/fake_block_layer.h"
#include "tests/support/log_capture.h"
#include "tests/support/record_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"
#include "tests/support/test_name.h"

namespace {

// The services of another plane, except that reads of one medium made on the registry's queue
// find nothing while the test says so, as a read of the device registry that failed would (a
// process out of descriptors, a device that did not answer).
class QueueReadsFailingPlane final : public KVIOServicePlane {
 public:
  explicit QueueReadsFailingPlane(std::shared_ptr<const KVIOServicePlane> plane) : plane_(std::move(plane)) {}

  // From now on the reads of `name` on the queue are counted, and the first `failing` of them fail.
  void watchQueueReads(const std::string& name, int failing) {
    std::lock_guard guard(lock_);
    watched_ = name;
    left_ = failing;
  }
  // How many reads of the watched medium were made on the queue.
  int queueReads() const {
    std::lock_guard guard(lock_);
    return queueReads_;
  }

  KVIOService serviceForBSDName(std::string_view name) const override {
    if (platform::runtime::current_thread_name() == "kv.dm.diskeventprocessor") {
      std::lock_guard guard(lock_);
      if (name == watched_) {
        ++queueReads_;
        if (left_ > 0) {
          --left_;
          return nullptr;
        }
      }
    }
    return plane_->serviceForBSDName(name);
  }
  std::vector<KVIOService> childrenOf(const KVIOService& service) const override { return plane_->childrenOf(service); }
  std::vector<std::string> backingStoreNames(std::string_view name) const override {
    return plane_->backingStoreNames(name);
  }

 private:
  const std::shared_ptr<const KVIOServicePlane> plane_;
  mutable std::mutex lock_;
  std::string watched_;
  mutable int left_ = 0;
  mutable int queueReads_ = 0;
};

class MediaDiskEventSourceTest : public FixtureTreeTest {
 protected:
  using OpenDevices = std::function<std::unique_ptr<platform::iokit::BlockDeviceMonitor>(const std::string& sysfs)>;

  // The registry's source over the USB stick's tree, its devices followed by what `openDevices`
  // makes for the tree.
  void useSource(OpenDevices openDevices) {
    useTree("usb_stick");
    qmtest::write_file(mountinfo_.file("mountinfo"), "");
    // The mount table's 8:17 and 8:18 are the tree's sdb1 and sdb2.
    std::filesystem::create_directories(tree_->dir.path() + "/dev/block");
    for (const auto& [link, name] : {std::pair{"8:17", "sdb1"}, std::pair{"8:18", "sdb2"}})
      EXPECT_EQ(symlink((std::string("../../class/block/") + name).c_str(), (tree_->dir.path() + "/dev/block/" + link).c_str()), 0);
    KVMediaControllerEnvironment env = environment();
    env.mountinfo = mountinfo_.file("mountinfo");
    env.sysfsRoot = tree_->dir.path();
    plane_ = std::make_shared<QueueReadsFailingPlane>(std::make_shared<KVRegistryServicePlane>(tree_->registry));
    env.ioServicePlane = plane_;
    env.diskOperations = std::make_shared<ScriptedDiskOperations>();
    const std::string sysfs = tree_->dir.path();
    const std::string mountinfo = mountinfo_.file("mountinfo");
    env.makeEventSource = [sysfs, mountinfo, openDevices]() -> std::unique_ptr<KVMediaEventSource> {
      KVMediaDiskEventSource::Parts parts;
      parts.openDevices = [sysfs, openDevices] { return openDevices(sysfs); };
      parts.mountinfo = mountinfo;
      parts.sysfsRoot = sysfs;
      return std::make_unique<KVMediaDiskEventSource>(std::move(parts));
    };
    KVMediaController::setEnvironmentForTesting(env);
  }

  // Without kernel events.
  void useSourceWithoutKernelEvents() {
    useSource([](const std::string& sysfs) {
      return std::make_unique<platform::iokit::BlockDeviceMonitor>(
          nullptr, platform::iokit::SysfsReader(sysfs), std::make_error_code(std::errc::permission_denied));
    });
  }

  // With kernel events that the test sends, through the source that the answer holds once the
  // controller is made.
  std::shared_ptr<std::atomic<platform::iokit::ScriptedBlockEvents*>> useSourceWithKernelEvents() {
    auto events = std::make_shared<std::atomic<platform::iokit::ScriptedBlockEvents*>>(nullptr);
    useSource([events](const std::string& sysfs) {
      auto source = std::make_unique<platform::iokit::ScriptedBlockEvents>();
      *events = source.get();
      return std::make_unique<platform::iokit::BlockDeviceMonitor>(std::move(source), platform::iokit::SysfsReader(sysfs));
    });
    return events;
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
  // The tree's services, as the registry reads them.
  std::shared_ptr<QueueReadsFailingPlane> plane_;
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

// The disk's size cannot be read for a while (a bridge that does not answer, a process out of
// descriptors): no medium is taken for gone, the console hears it once, and the device list is
// read again within half a second, and again, until it can be read; that read finds what changed.
TEST_F(MediaDiskEventSourceTest, DevicesThatCannotBeReadKeepTheirMediaAndAreReadAgainShortly) {
  auto events = useSourceWithKernelEvents();
  qmtest::LogCapture log;
  ASSERT_TRUE(controller());
  runMainLoop(0.1);
  ASSERT_EQ(names(), (std::vector<std::string>{"sdb", "sdb1", "sdb2"}));
  platform::iokit::ScriptedBlockEvents* const source = events->load();
  ASSERT_NE(source, nullptr);
  const std::shared_ptr<KVMedia> disk = controller()->mediaWithBSDName("sdb");
  const std::shared_ptr<KVMedia> second = controller()->mediaWithBSDName("sdb2");
  NotificationRecorder recorder;

  qmtest::FakeBlockLayer machine(tree_->dir.path());
  machine.make_unreadable("sdb", "size");
  source->add(qmtest::FakeBlockLayer::disk_event(platform::iokit::BlockAction::change, "sdb", std::nullopt));
  source->add(qmtest::FakeBlockLayer::partition_event(platform::iokit::BlockAction::change, "sdb2", "sdb",
                                                      std::nullopt));
  // The monitor thread wakes for them in real time; once it has taken them, virtual time waits
  // for it to finish with them.
  ASSERT_TRUE(qmtest::wait_for([&] { return source->drained(); })) << "the monitor thread never took the events";
  runMainLoop(0.1);
  EXPECT_EQ(names(), (std::vector<std::string>{"sdb", "sdb1", "sdb2"}));
  const std::string said = "[1] Cannot read the machine's devices (" +
                           std::make_error_code(std::errc::is_a_directory).message() +
                           "); the media stay as they were and the devices are read again\n";
  EXPECT_EQ(log.text(), said);

  // Read again half a second after the failure, which fails again: still nothing changes.
  runMainLoop(0.5);
  EXPECT_EQ(names(), (std::vector<std::string>{"sdb", "sdb1", "sdb2"}));

  // Readable again, while a partition went and its event was lost: only a read of the list can
  // tell, the one half a second after the last failed one (not before, and within a margin).
  machine.make_readable("sdb", "size");
  machine.remove("sdb1");
  runMainLoop(0.3);  // 0.9 s after the first failed read, 0.4 s after the second
  EXPECT_EQ(names(), (std::vector<std::string>{"sdb", "sdb1", "sdb2"}));
  runMainLoop(0.5);
  EXPECT_EQ(names(), (std::vector<std::string>{"sdb", "sdb2"}));
  EXPECT_EQ(controller()->mediaWithBSDName("sdb"), disk);
  EXPECT_EQ(controller()->mediaWithBSDName("sdb2"), second);
  std::vector<std::string> comings;
  for (const std::string& notice : recorder.summary())
    if (notice.rfind("KVMediaNotificationDisappeared", 0) == 0 || notice.rfind("KVMediaNotificationAppeared", 0) == 0)
      comings.push_back(notice);
  EXPECT_EQ(comings, std::vector<std::string>{"KVMediaNotificationDisappeared sdb1"});
  EXPECT_EQ(log.text(), said);
}

struct UnreadableCase {
  std::string what;
  bool byQueue;  // the registry's queue cannot read what the source could; else the source cannot
};

class NewMediumReadTest : public MediaDiskEventSourceTest, public ::testing::WithParamInterface<UnreadableCase> {};

// A new partition whose registry properties cannot be read for a moment, by the source (a file of
// its device that cannot be read) or by the registry's queue after the source could: it appears
// with the next read, half a second on, not never, and once.
TEST_P(NewMediumReadTest, ANewMediumThatCannotBeReadForAMomentAppearsWithTheNextRead) {
  const UnreadableCase& c = GetParam();
  auto events = useSourceWithKernelEvents();
  ASSERT_TRUE(controller());
  runMainLoop(0.1);
  platform::iokit::ScriptedBlockEvents* const source = events->load();
  ASSERT_NE(source, nullptr);
  NotificationRecorder recorder;

  qmtest::FakeBlockLayer machine(tree_->dir.path());
  const std::string partition = machine.add_partition("sdb", 3, 2048);
  plane_->watchQueueReads(partition, c.byQueue ? 1 : 0);
  if (!c.byQueue) {
    qmtest::write_file(tree_->dir.path() + "/class/block/" + partition + "/ro", "0\n");
    machine.make_unreadable(partition, "ro");
  }
  source->add(qmtest::FakeBlockLayer::partition_event(platform::iokit::BlockAction::add, partition, "sdb", std::nullopt));
  ASSERT_TRUE(qmtest::wait_for([&] { return source->drained(); })) << "the monitor thread never took the event";
  runMainLoop(0.1);
  EXPECT_EQ(names(), (std::vector<std::string>{"sdb", "sdb1", "sdb2"}));

  if (!c.byQueue) machine.make_readable(partition, "ro");
  runMainLoop(0.3);  // 0.4 s after the event
  EXPECT_EQ(names(), (std::vector<std::string>{"sdb", "sdb1", "sdb2"}));
  runMainLoop(0.5);
  EXPECT_EQ(names(), (std::vector<std::string>{"sdb", "sdb1", "sdb2", partition}));
  EXPECT_EQ(plane_->queueReads(), c.byQueue ? 2 : 1);
  std::vector<std::string> appeared;
  for (const std::string& notice : recorder.summary())
    if (notice.rfind("KVMediaNotificationAppeared", 0) == 0) appeared.push_back(notice);
  EXPECT_EQ(appeared, std::vector<std::string>{"KVMediaNotificationAppeared " + partition});
}

INSTANTIATE_TEST_SUITE_P(Cases, NewMediumReadTest,
                         ::testing::Values(UnreadableCase{"by the source", false},
                                           UnreadableCase{"by the registry's queue after the source", true}),
                         [](const auto& info) { return qmtest::test_name_of(info.param.what); });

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
