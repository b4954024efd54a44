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
#include "media/tool_view/disks_manager.h"
#include "media/medium/media_attributes.h"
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
  // Children enter as a count alone and the icon not at all: two records whose children differ in
  // content give the same line. A field added to the record must be added here too, or a mismatch
  // in it goes unnoticed.
  out << "size=" << d.size << " sector=" << d.sectorSize << " path=" << d.devicePath << " vendor='" << d.vendor
      << "' model='" << d.model << "' name='" << d.name << "' bus=" << d.bus << " ro=" << d.readOnly
      << " removable=" << d.removable << " ejectable=" << d.ejectable << " children=" << d.children.size()
      << " mounted=" << d.mounted << " at='" << d.mountPoint << "' serial='" << d.serialNumber << "'";
  return out.str();
}

// A default record changed as `change` says.
KV::Disk record(const std::function<void(KV::Disk&)>& change) {
  // Starting from the default lets an expected record name just the fields that should differ;
  // whatever `change` leaves alone is then checked to be at its default.
  KV::Disk disk;
  change(disk);
  return disk;
}

// Each row builds a fresh medium, fills a used record from it and compares the result with the
// expected record as text. The rows fall into groups: where the name, vendor and model come from,
// what a disk image changes, the mounted state, the serial number, and the bus codes.
TEST(DiskRecords, EachFieldAndTheBusCodeFollowTheMedium) {
  struct Case {
    const char* what;
    bool partition;                      // a medium with a parent
    uint32_t transport;                  // attachment type bits and bus bits
    // May be empty, as in most of the bus rows; the loop then leaves the medium as made, apart
    // from its parent and transport.
    std::function<void(State&)> change;  // beyond the name
    KV::Disk expected;
  } cases[] = {
      {"a disk with a preferred name", false, 0x800,
       [](State& s) {
         s.e_preferredName = "Travel Disk";
         // The expected record names no vendor: once a preferred name is there, the vendor is left
         // out of the record.
         s.e_vendor = "Corvid";
         s.e_media["Size"] = int64_t{1} << 30;
         s.e_devBlockSize = 512;
         // On this unmounted disk MediaWritable gives readOnly = false. The mounted row further
         // down sets the same flag and expects readOnly to stay at its default.
         s.e_attributeFlags |= MediaWritable | Ejectable;
         s.e_media["Removable"] = true;
       },
       record([](KV::Disk& d) {
         d.size = uint64_t{1} << 30;
         d.sectorSize = 512;
         d.devicePath = "/dev/sdb";
         d.name = "Travel Disk";
         d.bus = KV::DiskBus::USB;
         d.readOnly = false;
         d.removable = true;
         d.ejectable = true;
       })},
      {"a disk with an empty preferred name: trimmed vendor and model", false, 0x4000,
       [](State& s) {
         // An empty preferred name counts as none, so vendor and model are used, stripped of
         // blanks, tabs and newlines at both ends. The record's name stays empty, although a
         // registry name is set.
         s.e_preferredName = "";
         s.e_vendor = "  Corvid \t";
         s.e_model = " PocketDrive\n";
         s.e_ioregName = "not used for a root";
       },
       record([](KV::Disk& d) {
         d.devicePath = "/dev/sdb";
         d.vendor = "Corvid";
         d.model = "PocketDrive";
         d.bus = KV::DiskBus::SATA;
       })},
      {"a disk whose vendor is only blanks", false, 0x100, [](State& s) { s.e_vendor = "   "; },
       record([](KV::Disk& d) {
         // Three blanks trim to nothing, so the vendor must come out as in a default record, not
         // as blanks.
         d.devicePath = "/dev/sdb";
         d.bus = KV::DiskBus::ATA;
       })},
      {"a partition without a preferred name: its registry name", true, 0x1000,
       [](State& s) {
         // The same field is passed over for a root disk in an earlier row; having a parent is
         // what makes it the name here, and what keeps the vendor out of the record.
         s.e_ioregName = "EFI System Partition";
         s.e_vendor = "not used below a root";
       },
       record([](KV::Disk& d) {
         d.devicePath = "/dev/sdb";
         d.name = "EFI System Partition";
         d.bus = KV::DiskBus::SCSI;
       })},
      {"a partition without any name", true, 0x200, {}, record([](KV::Disk& d) {
         d.devicePath = "/dev/sdb";
         d.bus = KV::DiskBus::ATAPI;
       })},
      {"a disk image: its file's name, no vendor or model", false, KVMediaTransport::Virtual | 0x2000,
       [](State& s) {
         s.e_vendor = "Loop";
         s.e_model = "Image";
         // The name is the part after the last slash, then trimmed: "/srv/images/ Image.dmg "
         // gives " Image.dmg ", then "Image.dmg". With that name found, the vendor and model set
         // above are dropped.
         s.e_virtualLocation = "/srv/images/ Image.dmg ";
       },
       record([](KV::Disk& d) {
         d.devicePath = "/dev/sdb";
         d.name = "Image.dmg";
         d.bus = KV::DiskBus::Virtual;
       })},
      {"a disk image on an unknown bus keeps the virtual code", false, KVMediaTransport::Virtual | 0x80000000,
       [](State& s) { s.e_virtualLocation = "/srv/images/Image.dmg"; }, record([](KV::Disk& d) {
         d.devicePath = "/dev/sdb";
         d.name = "Image.dmg";
         // The virtual attachment supplies this code first, and a bus with no code of its own does
         // not put it back to Unknown.
         d.bus = KV::DiskBus::Virtual;
       })},
      {"a disk image whose bus maps to another code", false, KVMediaTransport::Virtual | 0x800,
       [](State& s) { s.e_virtualLocation = "/srv/images/Image.dmg"; }, record([](KV::Disk& d) {
         d.devicePath = "/dev/sdb";
         d.name = "Image.dmg";
         // 0x800 has a code of its own, USB as in the first row, and that wins over the one the
         // virtual attachment gives.
         d.bus = KV::DiskBus::USB;
       })},
      {"a disk image file whose name is blank keeps vendor and model", false, KVMediaTransport::Virtual,
       [](State& s) {
         s.e_vendor = "Loop";
         // After the last slash there is a single blank, which trims to nothing. No file name is
         // left, so the vendor survives. The transport holds no bus bits here, so the Virtual code
         // comes from the attachment alone.
         s.e_virtualLocation = "/srv/images/ ";
       },
       record([](KV::Disk& d) {
         d.devicePath = "/dev/sdb";
         d.vendor = "Loop";
         d.bus = KV::DiskBus::Virtual;
       })},
      {"a mounted volume: writability of the volume, its place", true, 0,
       [](State& s) {
         s.e_attributeFlags |= Mounted | MediaWritable;  // the device takes writes, the volume does not
         s.e_where = "/media/Travel Disk";
       },
       record([](KV::Disk& d) {
         d.devicePath = "/dev/sdb";
         d.mounted = true;
         d.mountPoint = "/media/Travel Disk";
       })},
      {"a serial number", false, 0,
       [](State& s) { s.e_values[std::string(KVMediaSerialNumberKey)] = platform::Value("C0RV1D0042"); },
       record([](KV::Disk& d) {
         d.devicePath = "/dev/sdb";
         d.serialNumber = "C0RV1D0042";
       })},
      {"an empty serial number", false, 0,
       [](State& s) { s.e_values[std::string(KVMediaSerialNumberKey)] = platform::Value(""); },
       record([](KV::Disk& d) { d.devicePath = "/dev/sdb"; })},
      // The rest of the bus codes; the attachment bits are those of an internal disk.
      {"FireWire", false, 0x400, {}, record([](KV::Disk& d) {
         d.devicePath = "/dev/sdb";
         d.bus = KV::DiskBus::FireWire;
       })},
      {"Secure Digital", false, 0x40000, {}, record([](KV::Disk& d) {
         d.devicePath = "/dev/sdb";
         d.bus = KV::DiskBus::SD;
       })},
      {"a virtual interface on a physical medium", false, 0x2000, {}, record([](KV::Disk& d) {
         d.devicePath = "/dev/sdb";
         d.bus = KV::DiskBus::Virtual;
       })},
      {"Thunderbolt", false, 0x20000, {}, record([](KV::Disk& d) {
         d.devicePath = "/dev/sdb";
         d.bus = KV::DiskBus::Thunderbolt;
       })},
      {"PCI", false, 0x100000, {}, record([](KV::Disk& d) {
         d.devicePath = "/dev/sdb";
         d.bus = KV::DiskBus::PCI;
       })},
      {"RAM", false, 0x80000, {}, record([](KV::Disk& d) {
         d.devicePath = "/dev/sdb";
         d.bus = KV::DiskBus::RAM;
       })},
      {"PCI Express", false, 0x200000, {}, record([](KV::Disk& d) {
         d.devicePath = "/dev/sdb";
         d.bus = KV::DiskBus::PCIExpress;
       })},
      {"Fibre Channel keeps the default", false, 0x8000, {}, record([](KV::Disk& d) {
         d.devicePath = "/dev/sdb";
         d.bus = KV::DiskBus::Unknown;
       })},
      {"RAID keeps the default", false, 0x10000, {}, record([](KV::Disk& d) {
         d.devicePath = "/dev/sdb";
         d.bus = KV::DiskBus::Unknown;
       })},
      {"the unknown-bus mark keeps the default", false, 0x80000000, {}, record([](KV::Disk& d) {
         d.devicePath = "/dev/sdb";
         d.bus = KV::DiskBus::Unknown;
       })},
      {"two bus bits at once are no bus of the table", false, 0x800 | 0x4000, {}, record([](KV::Disk& d) {
         d.devicePath = "/dev/sdb";
         // Alone, 0x800 gives USB and 0x4000 gives SATA; together they make 0x4800, which matches
         // neither. The bus bits are thus compared as a whole value, and a bit-by-bit test that
         // took the first hit would fail this row.
         d.bus = KV::DiskBus::Unknown;
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto media = KVMediaTesting::makeVolume("sdb");
    auto parent = KVMediaTesting::makeVolume("sda");
    if (c.partition) KVMediaTesting::setParent(*media, parent);
    KVMediaTesting::setTransport(*media, c.transport);
    // Calling an empty std::function throws std::bad_function_call, so rows without a change must
    // be skipped. The change comes after the parent and transport are set and can override them.
    if (c.change) KVMediaTesting::edit(*media, c.change);
    KV::Disk disk;
    disk.children.emplace_back();  // a record to refill starts from the default
    // Rows that expect no name prove with this that the old one is cleared and not merely left
    // unwritten.
    disk.name = "stale";
    diskFromMedia_(disk, media);
    EXPECT_EQ(describe(disk), describe(c.expected));
    // Checked by itself, since describe leaves the icon out.
    EXPECT_FALSE(disk.icon.image);
    KVMediaTesting::setParent(*media, nullptr);
  }
}

class DisksManagerTest : public ScriptedRegistryTest {
 protected:
  // A derived destructor runs before its base's, so the shared manager is dropped while the base
  // fixture's members still exist. Without the reset, the next test would start with this one's
  // manager.
  ~DisksManagerTest() override { KVDisksManagerOSX::resetForTesting(); }

  // The USB stick's tree (sdb with sdb1 and sdb2), its media handed over as `steps` say.
  void script(std::vector<ScriptedEventSource::Step> steps) {
    // A step is a time in seconds and the media that arrive then; a step with no media marks the
    // end of discovery.
    ScriptedRegistryTest::script("usb_stick", std::move(steps));
  }

  // get_disks, with the virtual seconds it took.
  std::vector<KV::Disk> timedGetDisks(double& seconds) {
    // Both readings come from platform::Clock, which the tests fake, so a wait of two seconds
    // costs no such real time.
    const platform::Clock::time_point begin = platform::Clock::now();
    std::vector<KV::Disk> disks = KV::get_disks();
    seconds = std::chrono::duration<double>(platform::Clock::now() - begin).count();
    return disks;
  }

  // Flattens the list to one line a record, each child after its disk and indented by two blanks,
  // so one comparison checks paths, nesting and order. It goes one level deep.
  static std::vector<std::string> paths(const std::vector<KV::Disk>& disks) {
    std::vector<std::string> out;
    for (const KV::Disk& disk : disks) {
      out.push_back(disk.devicePath);
      for (const KV::Disk& child : disk.children) out.push_back("  " + child.devicePath);
    }
    return out;
  }
};

TEST_F(DisksManagerTest, TheFirstListWaitsForTheEndOfDiscoveryNotForAPauseInArrivals) {
  // Pauses longer than a tenth of a second between arrivals: the end of the
  // discovery, not a pause, says that every medium present at start is in.
  script({{0.0, {"sdb"}}, {0.3, {"sdb1"}}, {0.6, {"sdb2"}}, {0.7, {}}});
  double seconds = 0;
  const std::vector<KV::Disk> disks = timedGetDisks(seconds);
  EXPECT_EQ(paths(disks), (std::vector<std::string>{"/dev/sdb", "  /dev/sdb1", "  /dev/sdb2"}));
  // The end of discovery is scripted at 0.7. A rule that stopped at the first pause of a tenth of
  // a second would have returned near 0.1 with sdb alone.
  EXPECT_GE(seconds, 0.7);
  EXPECT_LT(seconds, 1.0) << "the wait goes on after the discovery ended";
  // Later lists do not wait again.
  EXPECT_EQ(paths(timedGetDisks(seconds)).size(), 3u);
  // The second call has overwritten `seconds`, so this is the time of the later list.
  EXPECT_LT(seconds, 0.1);
}

TEST_F(DisksManagerTest, MediaThatKeepComingEndTheFirstWaitAfterTwoSeconds) {
  script({{0.0, {"sdb"}}, {1.5, {"sdb1"}}, {2.5, {"sdb2"}}, {3.0, {}}});
  double seconds = 0;
  const std::vector<KV::Disk> disks = timedGetDisks(seconds);
  EXPECT_GE(seconds, 2.0);
  // The two seconds count from the start of the wait. Were they counted anew from the arrival at
  // 1.5, the list would come at 3.0 or later and hold sdb2 as well.
  EXPECT_LT(seconds, 2.2);
  EXPECT_EQ(paths(disks), (std::vector<std::string>{"/dev/sdb", "  /dev/sdb1"}));
  // What came after the wait is in the next list.
  runMainLoop(2);
  // Running the main loop has taken the clock past 2.5, when sdb2 arrives.
  EXPECT_EQ(paths(KV::get_disks()), (std::vector<std::string>{"/dev/sdb", "  /dev/sdb1", "  /dev/sdb2"}));
}

TEST_F(DisksManagerTest, EachListSeesAMountMadeAMomentAgoWithoutTheMainThreadRunning) {
  script({{0.0, {"sdb", "sdb1", "sdb2"}}, {0.1, {}}});
  const std::vector<KV::Disk> disks = KV::get_disks();
  ASSERT_EQ(disks.size(), 1u);
  ASSERT_EQ(disks[0].children.size(), 2u);
  for (const KV::Disk& child : disks[0].children) {
    // In this tree sdb2 is the mounted one. Its sibling sdb1 must show neither the flag nor a
    // place. The main loop is not run by the test, so the state has to come from the get_disks
    // call itself.
    const bool data = child.devicePath == "/dev/sdb2";
    EXPECT_EQ(child.mounted, data) << child.devicePath;
    EXPECT_EQ(child.mountPoint, data ? "/media/DATA" : "") << child.devicePath;
  }
}

TEST_F(DisksManagerTest, ARegistryThatCannotStartGivesAnEmptyListAfterTheWait) {
  script_->openResults = {false, false};
  // This test does not call script(), so it installs the environment itself, after setting the
  // open results and before the first list asks for the registry.
  KVMediaController::setEnvironmentForTesting(environment());
  double seconds = 0;
  EXPECT_TRUE(timedGetDisks(seconds).empty());
  // With no registry there is no end of discovery to cut the wait short, so it runs to its limit
  // of two seconds.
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
  // Marks sdb1 as mounted directly in its state, without a mount operation. The flag and the place
  // are set together because the record shows both.
  KVMediaTesting::edit(*volume, [](State& s) {
    s.e_attributeFlags |= Mounted;
    s.e_where = "/media/STICK";
  });
  // The records are copies made by the earlier call and do not follow the medium, so a new list is
  // needed to see the edit.
  disks = KV::get_disks();
  ASSERT_TRUE(disks[0].children[0].mounted);

  // The disk service takes its time: the answer comes before the volume is gone.
  auto release = std::make_shared<platform::dispatch::Semaphore>(0);
  // Holds the unmount until the test signals. The deadline keeps a failing test from hanging for
  // good, and the captured shared pointer keeps the semaphore alive for as long as the hook
  // exists.
  operations_->hold = [release](const std::string&) { release->wait(platform::deadline_after(60s)); };
  std::shared_ptr<KVDisksManagerOSX> manager = KVDisksManagerOSX::shared();
  {
    std::lock_guard guard(KV::disk_manager_lock);
    EXPECT_TRUE(manager->unmount(&disks[0].children[0]));
  }
  // Still mounted although unmount returned true: the answer says that the operation was started,
  // not that it succeeded.
  EXPECT_TRUE(volume->isMounted());
  // The signal must come before the main loop runs, since the operation cannot end while held, and
  // its result reaches the medium as the loop runs.
  release->signal();
  runMainLoop(1);
  EXPECT_FALSE(volume->isMounted());
  disks = KV::get_disks();
  EXPECT_FALSE(disks[0].children[0].mounted);
  EXPECT_EQ(disks[0].children[0].mountPoint, "");

  // A record of no registered medium, or of none at all.
  KV::Disk gone = disks[0].children[0];
  // Well formed, but no medium of this name was scripted, so the lookup finds nothing and unmount
  // answers false.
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
  // A partition has a record, but as a child of its disk; this lookup does not return it and gives
  // a default record instead.
  EXPECT_EQ(describe(manager->existingDiskForMedia(partition)), describe(KV::Disk{}));
  EXPECT_EQ(manager->mediaForDisk(&disks[0]), disk);
  // The other direction does reach partitions: a child's record leads to its medium, and the
  // comparison is of pointers, so it must be the registered object itself.
  EXPECT_EQ(manager->mediaForDisk(&disks[0].children[0]), partition);
}

}  // namespace
