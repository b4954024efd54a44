// The tool's snapshot of the disks: how each record is filled from its medium, how long the first
// list waits for the media present at start, and the unmount of a record's medium. All on the
// fake clock, with a registry fed by a scripted event source over a hand-made sysfs tree.
#include <cerrno>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/disk_manager_lock.h"
#include "media/disks_manager.h"
#include "media/media_attributes.h"
#include "platform/diskarb/disk_operations.h"
#include "platform/dispatch/semaphore.h"
#include "tests/media/media_fakes.h"

namespace {

using namespace std::chrono_literals;
using namespace KVMediaAttributes;
using State = KVMediaTesting::State;

// A record as one line, every field named, so that a mismatch shows which.
std::string describe(const KV::Disk& d) {
  std::ostringstream out;
  out << "size=" << d.size << " sector=" << d.sectorSize << " path=" << d.devicePath << " vendor='" << d.vendor
      << "' model='" << d.model << "' name='" << d.name << "' bus=" << d.bus << " ro=" << d.readOnly
      << " removable=" << d.removable << " ejectable=" << d.ejectable << " children=" << d.children.size()
      << " mounted=" << d.mounted << " at='" << d.mountPoint << "' serial='" << d.serialNumber << "'";
  return out.str();
}

TEST(DiskRecords, EachFieldAndTheBusCodeFollowTheMedium) {
  struct Case {
    const char* what;
    bool partition;                      // a medium with a parent
    uint32_t transport;                  // attachment type bits and bus bits
    std::function<void(State&)> change;  // beyond the name
    KV::Disk expected;
  } cases[] = {
      {"a disk with a preferred name", false, 0x800,
       [](State& s) {
         s.e_preferredName = "Travel Disk";
         s.e_vendor = "Corvid";
         s.e_media["Size"] = int64_t{1} << 30;
         s.e_devBlockSize = 512;
         s.e_attributeFlags |= MediaWritable | Ejectable;
         s.e_media["Removable"] = true;
       },
       {.size = uint64_t{1} << 30, .sectorSize = 512, .devicePath = "/dev/sdb", .name = "Travel Disk",
        .bus = KV::DiskBus::USB, .readOnly = false, .removable = true, .ejectable = true}},
      {"a disk with an empty preferred name: trimmed vendor and model", false, 0x4000,
       [](State& s) {
         s.e_preferredName = "";
         s.e_vendor = "  Corvid \t";
         s.e_model = " PocketDrive\n";
         s.e_ioregName = "not used for a root";
       },
       {.devicePath = "/dev/sdb", .vendor = "Corvid", .model = "PocketDrive", .bus = KV::DiskBus::SATA}},
      {"a disk whose vendor is only blanks", false, 0x100, [](State& s) { s.e_vendor = "   "; },
       {.devicePath = "/dev/sdb", .bus = KV::DiskBus::ATA}},
      {"a partition without a preferred name: its registry name", true, 0x1000,
       [](State& s) {
         s.e_ioregName = "EFI System Partition";
         s.e_vendor = "not used below a root";
       },
       {.devicePath = "/dev/sdb", .name = "EFI System Partition", .bus = KV::DiskBus::SCSI}},
      {"a partition without any name", true, 0x200, {}, {.devicePath = "/dev/sdb", .bus = KV::DiskBus::ATAPI}},
      {"a disk image: its file's name, no vendor or model", false, KVMediaTransport::Virtual | 0x2000,
       [](State& s) {
         s.e_vendor = "Loop";
         s.e_model = "Image";
         s.e_virtualLocation = "/srv/images/ Image.dmg ";
       },
       {.devicePath = "/dev/sdb", .name = "Image.dmg", .bus = KV::DiskBus::Virtual}},
      {"a disk image on an unknown bus keeps the virtual code", false, KVMediaTransport::Virtual | 0x80000000,
       [](State& s) { s.e_virtualLocation = "/srv/images/Image.dmg"; },
       {.devicePath = "/dev/sdb", .name = "Image.dmg", .bus = KV::DiskBus::Virtual}},
      {"a disk image whose bus maps to another code", false, KVMediaTransport::Virtual | 0x800,
       [](State& s) { s.e_virtualLocation = "/srv/images/Image.dmg"; },
       {.devicePath = "/dev/sdb", .name = "Image.dmg", .bus = KV::DiskBus::USB}},
      {"a disk image file whose name is blank keeps vendor and model", false, KVMediaTransport::Virtual,
       [](State& s) {
         s.e_vendor = "Loop";
         s.e_virtualLocation = "/srv/images/ ";
       },
       {.devicePath = "/dev/sdb", .vendor = "Loop", .bus = KV::DiskBus::Virtual}},
      {"a mounted volume: writability of the volume, its place", true, 0,
       [](State& s) {
         s.e_attributeFlags |= Mounted | MediaWritable;  // the device takes writes, the volume does not
         s.e_where = "/media/Travel Disk";
       },
       {.devicePath = "/dev/sdb", .mounted = true, .mountPoint = "/media/Travel Disk"}},
      {"a serial number", false, 0, [](State& s) { s.e_values[std::string(KVMediaSerialNumberKey)] = platform::Value("C0RV1D0042"); },
       {.devicePath = "/dev/sdb", .serialNumber = "C0RV1D0042"}},
      {"an empty serial number", false, 0, [](State& s) { s.e_values[std::string(KVMediaSerialNumberKey)] = platform::Value(""); },
       {.devicePath = "/dev/sdb"}},
      // The rest of the bus codes; the attachment bits are those of an internal disk.
      {"FireWire", false, 0x400, {}, {.devicePath = "/dev/sdb", .bus = KV::DiskBus::FireWire}},
      {"Secure Digital", false, 0x40000, {}, {.devicePath = "/dev/sdb", .bus = KV::DiskBus::SD}},
      {"a virtual interface on a physical medium", false, 0x2000, {}, {.devicePath = "/dev/sdb", .bus = KV::DiskBus::Virtual}},
      {"Thunderbolt", false, 0x20000, {}, {.devicePath = "/dev/sdb", .bus = KV::DiskBus::Thunderbolt}},
      {"PCI", false, 0x100000, {}, {.devicePath = "/dev/sdb", .bus = KV::DiskBus::PCI}},
      {"RAM", false, 0x80000, {}, {.devicePath = "/dev/sdb", .bus = KV::DiskBus::RAM}},
      {"PCI Express", false, 0x200000, {}, {.devicePath = "/dev/sdb", .bus = KV::DiskBus::PCIExpress}},
      {"Fibre Channel keeps the default", false, 0x8000, {}, {.devicePath = "/dev/sdb", .bus = KV::DiskBus::Unknown}},
      {"RAID keeps the default", false, 0x10000, {}, {.devicePath = "/dev/sdb", .bus = KV::DiskBus::Unknown}},
      {"the unknown-bus mark keeps the default", false, 0x80000000, {}, {.devicePath = "/dev/sdb", .bus = KV::DiskBus::Unknown}},
      {"two bus bits at once are no bus of the table", false, 0x800 | 0x4000, {}, {.devicePath = "/dev/sdb", .bus = KV::DiskBus::Unknown}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto media = KVMediaTesting::makeVolume("sdb");
    auto parent = KVMediaTesting::makeVolume("sda");
    if (c.partition) KVMediaTesting::setParent(*media, parent);
    KVMediaTesting::setTransport(*media, c.transport);
    if (c.change) KVMediaTesting::edit(*media, c.change);
    KV::Disk disk;
    disk.children.emplace_back();  // a record to refill starts from the default
    disk.name = "stale";
    diskFromMedia_(disk, media);
    EXPECT_EQ(describe(disk), describe(c.expected));
    EXPECT_FALSE(disk.icon.image);
    KVMediaTesting::setParent(*media, nullptr);
  }
}

// What the disk service does in these tests: every medium of the tree is known until a test
// says it is gone; unmounts succeed unless the test holds them.
class ScriptedDiskOperations final : public platform::diskarb::DiskOperations {
 public:
  bool has_disk(const std::string& name) const override {
    std::lock_guard guard(lock_);
    return !gone_.count(name);
  }
  int mount(const std::string&, const std::string&, bool, std::string*) override { return 0; }
  int unmount(const std::string& name, bool, bool) override {
    if (hold) hold(name);
    std::lock_guard guard(lock_);
    ++unmounts_;
    if (goneAfterUnmount) gone_.insert(name);
    return 0;
  }
  int eject(const std::string&) override { return 0; }
  int rename(const std::string&, const std::string&) override { return 0; }
  int unmounts() const {
    std::lock_guard guard(lock_);
    return unmounts_;
  }

  bool goneAfterUnmount = false;         // the disk leaves with its volume (set before use)
  std::function<void(const std::string&)> hold;  // runs on the disk service's queue before each unmount

 private:
  mutable std::mutex lock_;
  std::set<std::string> gone_;
  int unmounts_ = 0;
};

// An event source that hands the registry the media of a fixture tree at the (virtual) times a
// test gives, on the monitor thread, then says that discovery is over.
class ScriptedEventSource final : public KVMediaEventSource {
 public:
  struct Step {
    double at;                 // seconds after attach
    std::vector<std::string> names;  // media to hand over; none: the end of the discovery
  };
  ScriptedEventSource(std::shared_ptr<const platform::iokit::Registry> registry, std::vector<Step> steps)
      : registry_(std::move(registry)), steps_(std::move(steps)) {}
  bool open() override { return true; }
  void attach(platform::runtime::RunLoop& loop) override {
    // As the machine's source does: the disk service opens on the monitor thread.
    if (std::shared_ptr<KVMediaController> controller = KVMediaController::existingController())
      controller->openDiskArbSession(platform::runtime::RunLoop::current());
    for (const Step& step : steps_) {
      loop.perform_after(platform::from_seconds(step.at), [registry = registry_, step] {
        std::shared_ptr<KVMediaController> controller = KVMediaController::existingController();
        if (!controller) return;
        if (step.names.empty()) {
          controller->queueDiscoveryDone();
          return;
        }
        std::vector<platform::Dictionary> batch;
        for (const platform::iokit::Entry& entry : registry->media_entries())
          for (const std::string& name : step.names)
            if (entry->kernel_name() == name) batch.push_back(entry->properties());
        controller->queueMediaBatch(std::move(batch));
      });
    }
  }
  // The mount table re-read: a mount that another program made a moment ago reaches the
  // registry's queue only now.
  void refreshMounts() override {
    if (std::shared_ptr<KVMediaController> controller = KVMediaController::existingController()) {
      controller->diskEventProcessor()->async([controller] {
        std::shared_ptr<KVMedia> volume = controller->mediaWithBSDName("sdb2");
        if (!volume || volume->isMounted()) return;
        KVMediaTesting::edit(*volume, [](KVMediaTesting::State& s) {
          s.e_attributeFlags |= KVMediaAttributes::Mounted;
          s.e_where = "/media/DATA";
        });
      });
    }
  }

 private:
  std::shared_ptr<const platform::iokit::Registry> registry_;
  std::vector<Step> steps_;
};

class DisksManagerTest : public FixtureTreeTest {
 protected:
  ~DisksManagerTest() override { KVDisksManagerOSX::resetForTesting(); }

  // The USB stick's tree (sdb with sdb1 and sdb2), its media handed over as `steps` say.
  void script(std::vector<ScriptedEventSource::Step> steps) {
    useTree("usb_stick");
    KVMediaControllerEnvironment env = environment();
    env.ioServicePlane = std::make_shared<KVRegistryServicePlane>(tree_->registry);
    env.diskOperations = operations_;
    std::shared_ptr<const platform::iokit::Registry> registry = tree_->registry;
    env.makeEventSource = [registry, steps]() -> std::unique_ptr<KVMediaEventSource> {
      return std::make_unique<ScriptedEventSource>(registry, steps);
    };
    KVMediaController::setEnvironmentForTesting(env);
  }

  // get_disks, with the virtual seconds it took.
  std::vector<KV::Disk> timedGetDisks(double& seconds) {
    const platform::Clock::time_point begin = platform::Clock::now();
    std::vector<KV::Disk> disks = KV::get_disks();
    seconds = std::chrono::duration<double>(platform::Clock::now() - begin).count();
    return disks;
  }

  static std::vector<std::string> paths(const std::vector<KV::Disk>& disks) {
    std::vector<std::string> out;
    for (const KV::Disk& disk : disks) {
      out.push_back(disk.devicePath);
      for (const KV::Disk& child : disk.children) out.push_back("  " + child.devicePath);
    }
    return out;
  }

  std::shared_ptr<ScriptedDiskOperations> operations_ = std::make_shared<ScriptedDiskOperations>();
};

TEST_F(DisksManagerTest, TheFirstListWaitsForTheEndOfDiscoveryNotForAPauseInArrivals) {
  // Pauses longer than a tenth of a second between arrivals: the end of the discovery, not a
  // pause, says that every medium present at start is in.
  script({{0.0, {"sdb"}}, {0.3, {"sdb1"}}, {0.6, {"sdb2"}}, {0.7, {}}});
  double seconds = 0;
  const std::vector<KV::Disk> disks = timedGetDisks(seconds);
  EXPECT_EQ(paths(disks), (std::vector<std::string>{"/dev/sdb", "  /dev/sdb1", "  /dev/sdb2"}));
  EXPECT_GE(seconds, 0.7);
  EXPECT_LT(seconds, 1.0) << "the wait goes on after the discovery ended";
  // Later lists do not wait again.
  EXPECT_EQ(paths(timedGetDisks(seconds)).size(), 3u);
  EXPECT_LT(seconds, 0.1);
}

TEST_F(DisksManagerTest, MediaThatKeepComingEndTheFirstWaitAfterTwoSeconds) {
  script({{0.0, {"sdb"}}, {1.5, {"sdb1"}}, {2.5, {"sdb2"}}, {3.0, {}}});
  double seconds = 0;
  const std::vector<KV::Disk> disks = timedGetDisks(seconds);
  EXPECT_GE(seconds, 2.0);
  EXPECT_LT(seconds, 2.2);
  EXPECT_EQ(paths(disks), (std::vector<std::string>{"/dev/sdb", "  /dev/sdb1"}));
  // What came after the wait is in the next list.
  runMainLoop(2);
  EXPECT_EQ(paths(KV::get_disks()), (std::vector<std::string>{"/dev/sdb", "  /dev/sdb1", "  /dev/sdb2"}));
}

TEST_F(DisksManagerTest, EachListSeesAMountMadeAMomentAgoWithoutTheMainThreadRunning) {
  script({{0.0, {"sdb", "sdb1", "sdb2"}}, {0.1, {}}});
  const std::vector<KV::Disk> disks = KV::get_disks();
  ASSERT_EQ(disks.size(), 1u);
  ASSERT_EQ(disks[0].children.size(), 2u);
  EXPECT_TRUE(disks[0].children[1].mounted);
  EXPECT_EQ(disks[0].children[1].mountPoint, "/media/DATA");
}

TEST_F(DisksManagerTest, ARegistryThatCannotStartGivesAnEmptyListAfterTheWait) {
  script_->openResults = {false, false};
  KVMediaController::setEnvironmentForTesting(environment());
  double seconds = 0;
  EXPECT_TRUE(timedGetDisks(seconds).empty());
  EXPECT_GE(seconds, 2.0);
  EXPECT_LT(seconds, 2.2);
  KV::Disk any;
  any.devicePath = "/dev/sdb";
  EXPECT_FALSE(KVDisksManagerOSX::shared()->unmount(&any));
}

TEST_F(DisksManagerTest, UnmountOfAPartitionAnswersWhenStartedAndTheListFollowsItsEnd) {
  script({{0.0, {"sdb", "sdb1", "sdb2"}}, {0.1, {}}});
  std::vector<KV::Disk> disks = KV::get_disks();
  ASSERT_EQ(disks.size(), 1u);
  ASSERT_EQ(disks[0].children.size(), 2u);
  std::shared_ptr<KVMedia> volume = controller()->mediaWithBSDName("sdb1");
  ASSERT_TRUE(volume);
  KVMediaTesting::edit(*volume, [](State& s) {
    s.e_attributeFlags |= Mounted;
    s.e_where = "/media/STICK";
  });
  disks = KV::get_disks();
  ASSERT_TRUE(disks[0].children[0].mounted);

  // The disk service takes its time: the answer comes before the volume is gone.
  auto release = std::make_shared<platform::dispatch::Semaphore>(0);
  operations_->hold = [release](const std::string&) { release->wait(platform::deadline_after(60s)); };
  std::shared_ptr<KVDisksManagerOSX> manager = KVDisksManagerOSX::shared();
  {
    std::lock_guard guard(KV::disk_manager_lock);
    EXPECT_TRUE(manager->unmount(&disks[0].children[0]));
  }
  EXPECT_TRUE(volume->isMounted());
  release->signal();
  runMainLoop(1);
  EXPECT_FALSE(volume->isMounted());
  disks = KV::get_disks();
  EXPECT_FALSE(disks[0].children[0].mounted);
  EXPECT_EQ(disks[0].children[0].mountPoint, "");

  // A record of no registered medium, or of none at all.
  KV::Disk gone = disks[0].children[0];
  gone.devicePath = "/dev/sdz1";
  EXPECT_FALSE(manager->unmount(&gone));
  gone.devicePath.clear();
  EXPECT_FALSE(manager->unmount(&gone));
  EXPECT_FALSE(manager->unmount(nullptr));
}

TEST_F(DisksManagerTest, ExistingRecordsAreFoundForDisksOnlyBySizeAndPath) {
  script({{0.0, {"sdb", "sdb1", "sdb2"}}, {0.1, {}}});
  const std::vector<KV::Disk> disks = KV::get_disks();
  ASSERT_EQ(disks.size(), 1u);
  std::shared_ptr<KVDisksManagerOSX> manager = KVDisksManagerOSX::shared();
  std::shared_ptr<KVMedia> disk = controller()->mediaWithBSDName("sdb");
  std::shared_ptr<KVMedia> partition = controller()->mediaWithBSDName("sdb1");
  EXPECT_EQ(describe(manager->existingDiskForMedia(disk)), describe(disks[0]));
  EXPECT_EQ(describe(manager->existingDiskForMedia(partition)), describe(KV::Disk{}));
  EXPECT_EQ(manager->mediaForDisk(&disks[0]), disk);
  EXPECT_EQ(manager->mediaForDisk(&disks[0].children[0]), partition);
}

}  // namespace
