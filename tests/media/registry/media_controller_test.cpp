// The media registry: one shared controller, published only after a set-up that succeeded, made
// again after one that failed; lookups and filters; pending operations; the bundle's resources.
#include "media/registry/media_controller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/medium/media_attributes.h"
#include "platform/dispatch/semaphore.h"
#include "platform/runtime/thread.h"
#include "tests/media/media_fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/record_capture.h"
#include "tests/support/sysfs_tree.h"
#include "tests/support/temp_dir.h"

namespace {

using KVMediaAttributes::bit;
namespace rt = platform::runtime;

// The second and third calls must hand back the very object of the first, so callers can compare
// controllers by pointer. What the monitor thread saw is read from the script, which that thread
// fills in, hence its lock.
TEST_F(MediaControllerTest, OneSharedControllerPublishedBeforeItsMonitorThreadRuns) {
  auto controller = KVMediaController::mediaController();
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(KVMediaController::mediaController(), controller);
  EXPECT_EQ(KVMediaController::existingController(), controller);

  // The monitor thread attaches the event source: it must already find the controller there.
  const auto deadline = platform::deadline_after(platform::from_seconds(5));
  // The condition takes the script's lock afresh at each check and drops it on return, so the
  // monitor thread can record its attachment between checks. The result is not looked at here:
  // after a time-out `attached` is not 1 and the expectation below fails.
  rt::RunLoop::main()->run_until(deadline, [&] {
    std::lock_guard guard(script_->lock);
    return script_->attached == 1;
  });
  std::lock_guard guard(script_->lock);
  EXPECT_EQ(script_->attached, 1);
  EXPECT_EQ(script_->seenByMonitor, controller.get());
  EXPECT_TRUE(script_->attachedOnMonitorThread);
  EXPECT_EQ(script_->made, 1);
}

// The script answers the two openings in order: the first request gets `false` and no controller,
// the second gets `true`. `made` therefore stands at 2 after the second request, and the third
// finds the finished controller and leaves it at 2.
TEST_F(MediaControllerTest, AFailedSetUpLeavesNothingAndTheNextRequestTriesAgain) {
  script_->openResults = {false, true};
  EXPECT_EQ(KVMediaController::mediaController(), nullptr);
  // Asking for the existing controller must not start a set-up. If it did, it would use up the
  // scripted `true` and return a controller here.
  EXPECT_EQ(KVMediaController::existingController(), nullptr);
  auto controller = KVMediaController::mediaController();
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(script_->made, 2);
  EXPECT_EQ(KVMediaController::mediaController(), controller);
  EXPECT_EQ(script_->made, 2);
}

// The environment is replaced before any controller is asked for, since the set-up is what needs
// the event source. An empty factory has to end in a null controller, not in a call of an empty
// function.
TEST_F(MediaControllerTest, WithoutAnEventSourceThereIsNoController) {
  KVMediaControllerEnvironment env = environment();
  env.makeEventSource = nullptr;
  KVMediaController::setEnvironmentForTesting(env);
  EXPECT_EQ(KVMediaController::mediaController(), nullptr);
}

// The vector has its full size before the threads start, so each thread writes its own element and
// nothing is reallocated under it. `finished` goes up only after that write, which makes the
// elements readable once it reaches 8.
TEST_F(MediaControllerTest, ConcurrentFirstRequestsShareOneSetUp) {
  constexpr int threads = 8;
  std::vector<std::shared_ptr<KVMediaController>> seen(threads);
  std::atomic<int> finished{0};
  for (int i = 0; i < threads; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run; the
    // vector and the counter are shared by reference.
    rt::start_thread("first-request", [&, i] {
      seen[i] = KVMediaController::mediaController();
      ++finished;
    });
  }
  // The set-up reads the bundle on the main thread, which must serve its queue meanwhile.
  rt::RunLoop::main()->run_until(platform::deadline_after(platform::from_seconds(5)), [&] { return finished == threads; });
  // This has to stop the test, not just mark it failed: with a thread still running, reading its
  // element would race with its write.
  ASSERT_EQ(finished, threads);
  ASSERT_NE(seen[0], nullptr);
  for (const auto& c : seen) EXPECT_EQ(c, seen[0]);
  EXPECT_EQ(script_->made, 1);
}

TEST_F(MediaControllerTest, AFirstRequestOffTheMainThreadGivesUpWhenTheMainThreadNeverAnswers) {
  qmtest::LogCapture log;
  platform::dispatch::Semaphore done;
  std::shared_ptr<KVMediaController> seen;
  rt::start_thread("first-request", [&] {
    seen = KVMediaController::mediaController();
    done.signal();
  });
  // The main thread waits without serving its queue: the set-up waits 10 s, then fails.
  const auto start = platform::Clock::now();
  // The 60 seconds only bound a hang; the set-up should give up long before. `seen` is written
  // before the signal, so it can be read once the wait succeeds.
  ASSERT_TRUE(done.wait(platform::deadline_after(platform::from_seconds(60))));
  EXPECT_EQ(seen, nullptr);
  EXPECT_GE(platform::Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(log.text(), "[1] KVMediaController: the main thread did not answer within 10 seconds; no media controller\n");
  EXPECT_EQ(script_->made, 0) << "nothing is opened after a failed step";

  // This request comes from the main thread itself, so it does not depend on another thread
  // serving the queue. It also shows that the failure was not remembered.
  EXPECT_NE(KVMediaController::mediaController(), nullptr) << "a later request sets up afresh";
}

TEST_F(MediaControllerTest, AnEmptyRegistryAnswersNothing) {
  auto c = controller();
  EXPECT_EQ(c->mediaCount(), 0u);
  EXPECT_TRUE(c->media().empty());
  EXPECT_TRUE(c->rootMedia().empty());
  // The filter accepts everything, so an empty result can only come from the registry having no
  // media.
  EXPECT_TRUE(c->mediaPassingTest([](const auto&) { return true; }).empty());
  EXPECT_EQ(c->mediaWithBSDName("sdb"), nullptr);
  EXPECT_EQ(c->mediaWithBSDName(""), nullptr);
}

// The name is the key and the last insertion wins: `again` is a different object called sdb, and
// it takes the place of `first` while the count stays 1. Removal returns the medium it took out,
// then null once the name is free.
TEST_F(MediaControllerTest, RegistryKeepsOneMediumPerName) {
  auto c = controller();
  auto first = registered("sdb");
  auto again = KVMediaTesting::make("sdb", c);
  c->insertMedia(again);
  EXPECT_EQ(c->mediaCount(), 1u);
  EXPECT_EQ(c->mediaWithBSDName("sdb"), again);
  EXPECT_EQ(c->removeMediaWithBSDName("sdb"), again);
  EXPECT_EQ(c->removeMediaWithBSDName("sdb"), nullptr);
  EXPECT_EQ(c->mediaCount(), 0u);
}

TEST_F(MediaControllerTest, FiltersRunOnASnapshotOutsideTheLock) {
  auto c = controller();
  auto disk = registered("sdb");
  auto partition = registered("sdb1");
  auto usb = registered("sdc");
  auto image = registered("loop0");
  TreeLinks tree;
  tree.link(disk, partition);
  // Each transport combines one bus bit with a different low bit (1, 2 or 4). The queries below
  // pass the bus bit alone, so a match must not depend on the low bits: 0x800 has to find 0x800 |
  // 2.
  KVMediaTesting::setTransport(*disk, 0x4000 | 1);
  KVMediaTesting::setTransport(*usb, 0x800 | 2);
  KVMediaTesting::setTransport(*image, 0x2000 | 4);
  KVMediaTesting::edit(*partition, [](KVMediaTesting::State& s) { s.e_fsType = 4; });

  // A test that asks the registry itself must not deadlock.
  auto withRegisteredParent = c->mediaPassingTest([&](const std::shared_ptr<KVMedia>& m) {
    // A top-level medium has no parent, so the null check must come before its name is read. Of
    // the four media only sdb1 is linked under another, and its parent sdb is registered.
    auto up = m->parent();
    return up && c->mediaWithBSDName(up->bsdName()) != nullptr;
  });
  EXPECT_EQ(namesOf(withRegisteredParent), std::vector<std::string>{"sdb1"});

  // Sorted so that the comparison does not rest on the order in which the registry lists its
  // media. sdb1 is left out because it has a parent.
  auto roots = namesOf(c->rootMedia());
  std::sort(roots.begin(), roots.end());
  EXPECT_EQ(roots, (std::vector<std::string>{"loop0", "sdb", "sdc"}));
  EXPECT_EQ(namesOf(c->mediaWithFSType(4)), std::vector<std::string>{"sdb1"});
  // Four media are registered and only sdb1 was given a file system type, 4. The three whose type
  // was never set are the ones that answer to 0x7fff.
  EXPECT_EQ(namesOf(c->mediaWithFSType(0x7fff)).size(), 3u);
  EXPECT_EQ(namesOf(c->mediaWithIOTransportBus(0x800)), std::vector<std::string>{"sdc"});
  EXPECT_EQ(namesOf(c->mediaWithIOTransportBus(0x2000)), std::vector<std::string>{"loop0"});
}

// Pending entries are matched by name, not by object: `sameName` is a separate, unregistered
// medium, yet it is refused, found and able to remove the entry. One name can be in the mount list
// or the unmount list, but not in both.
TEST_F(MediaControllerTest, PendingOperationsHoldAMediumOnceAcrossBothLists) {
  auto c = controller();
  auto media = registered("sdb1");
  auto sameName = KVMediaTesting::make("sdb1");
  EXPECT_TRUE(c->addPending(KVMediaPendingOperation::mount, media));
  EXPECT_FALSE(c->addPending(KVMediaPendingOperation::mount, sameName));
  EXPECT_FALSE(c->addPending(KVMediaPendingOperation::unmount, media));
  EXPECT_TRUE(c->isPending(KVMediaPendingOperation::mount, *sameName));
  EXPECT_FALSE(c->isPending(KVMediaPendingOperation::unmount, *media));

  qmtest::RecordCapture records;
  // Removal names no operation, so it has to clear the medium from whichever list holds it. The
  // unmount below can be added only because the mount entry is gone.
  c->removePending(sameName);
  EXPECT_FALSE(c->isPending(KVMediaPendingOperation::mount, *media));
  EXPECT_EQ(records.texts(), std::vector<std::string>{"Attempting to remove " + sameName->description() + " from pending states"});
  EXPECT_TRUE(c->addPending(KVMediaPendingOperation::unmount, media));
  c->removePending(media);
  EXPECT_FALSE(c->isPending(KVMediaPendingOperation::unmount, *media));
}

TEST_F(MediaControllerTest, DelegateIsKeptUntilReplaced) {
  // Only the identity of this delegate is checked, so its refusal is never put to use here.
  struct Refuse : KVMediaControllerDelegate {
    bool allowMediaToMount(const std::shared_ptr<KVMedia>&) override { return false; }
  };
  auto c = controller();
  EXPECT_EQ(c->delegate(), nullptr);
  auto delegate = std::make_shared<Refuse>();
  c->setDelegate(delegate);
  EXPECT_EQ(c->delegate(), delegate);
  c->setDelegate(nullptr);
  EXPECT_EQ(c->delegate(), nullptr);
}

TEST_F(MediaControllerTest, ResourcesComeFromTheBundleOnly) {
  qmtest::TempDir bundle;
  // An empty file is enough: the path is given because the file exists in the bundle, whatever it
  // contains. A name with no file gives no value rather than a path that leads nowhere.
  qmtest::write_file(bundle.file("dmprobe"), "");
  KVMediaControllerEnvironment env = environment();
  env.bundle = KVMediaBundle{"com.example.media", bundle.path()};
  KVMediaController::setEnvironmentForTesting(env);
  auto c = controller();
  EXPECT_EQ(c->bundleIdentifier(), "com.example.media");
  EXPECT_EQ(c->pathForResource("dmprobe"), bundle.file("dmprobe"));
  EXPECT_EQ(c->pathForResource("missing"), std::nullopt);
}

TEST_F(MediaControllerTest, APlainProgramHasNoBundle) {
  auto c = controller();
  // Capturing starts after the controller is made, so records of the set-up are not counted. The
  // two questions below must leave exactly one record between them.
  qmtest::RecordCapture records;
  EXPECT_EQ(c->bundleIdentifier(), std::nullopt);
  EXPECT_EQ(c->pathForResource("dmprobe"), std::nullopt);
  auto written = records.records();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].text, "KVMedia: Could not find bundle!");
  EXPECT_EQ(written[0].facility, 101);
  EXPECT_EQ(written[0].level, 2);
}

// An unknown optical name gives 0, the same as CD-ROM, so a caller cannot tell them apart by the
// number. An unknown transport name gives no value instead. The optical tables are not inverses
// either: BD-RE gives 11, but 11 gives the long name.
TEST_F(MediaControllerTest, NameTablesOfTheController) {
  auto c = controller();
  struct Optical {
    const char* name;
    uint32_t type;
  };
  for (const Optical& o : {Optical{"BD-RE", 11}, Optical{"HD DVD-R", 6}, Optical{"CD-ROM", 0}, Optical{"DVD+RW", 7},
                           Optical{"HD DVD-RAM", 8}, Optical{"LaserDisc", 0}})
    EXPECT_EQ(c->opticalMediaTypeForName(o.name), o.type) << o.name;
  EXPECT_EQ(c->opticalMediaNameForType(9), "Blu-ray");
  EXPECT_EQ(c->opticalMediaNameForType(11), "Blu-ray Record/Erase");
  EXPECT_EQ(c->opticalMediaNameForType(0x7fff), "Unknown Optical Disc");
  // 0x7fff has a name of its own, while 12, just past the Blu-ray types, has none; a caller must
  // be ready for an absent name.
  EXPECT_EQ(c->opticalMediaNameForType(12), std::nullopt);
  EXPECT_EQ(c->transportForName("USB"), 0x800u);
  EXPECT_EQ(c->transportForName("SAS"), 0x1000u);
  EXPECT_EQ(c->transportForName("RAM"), 0x80004u);
  EXPECT_EQ(c->transportForName("Internal/External"), 3u);
  EXPECT_EQ(c->transportForName("Carrier Pigeon"), std::nullopt);
}

// Each source of support is tried alone: neither, then the helper without the driver, then the
// driver without the helper. The answer changes with the files from call to call, so it must be
// worked out afresh each time.
TEST_F(MediaControllerTest, ExFATSupportIsADriverOrAMountHelper) {
  qmtest::TempDir dir;
  mkdir(dir.file("sbin").c_str(), 0755);
  qmtest::write_file(dir.file("filesystems"), "nodev\tsysfs\n\text4\nnodev\tfuse\n");
  KVMediaControllerEnvironment env = environment();
  // The first path is the list of the kernel's file systems, the second a folder searched for
  // mount helpers.
  env.filesystems = {dir.file("filesystems"), dir.file("sbin")};
  KVMediaController::setEnvironmentForTesting(env);
  EXPECT_FALSE(KVMediaController::hasExFATSupport());
  qmtest::write_file(dir.file("sbin/mount.exfat"), "");
  EXPECT_TRUE(KVMediaController::hasExFATSupport());
  // The helper goes before the driver is listed, otherwise the last check would pass without
  // reading the list.
  unlink(dir.file("sbin/mount.exfat").c_str());
  qmtest::write_file(dir.file("filesystems"), "nodev\tsysfs\n\texfat\n");
  EXPECT_TRUE(KVMediaController::hasExFATSupport());
}

// mediaMountedAtPath over a mount table and a sysfs tree of the test's own.
class MediaMountedAtPathTest : public MediaControllerTest {
 protected:
  MediaMountedAtPathTest() {
    for (const auto& [number, folder] : {std::pair{"8:2", "devices/pci0000:00/ata1/block/sda/sda2"},
                                         std::pair{"8:17", "devices/pci0000:00/usb1/block/sdb/sdb1"},
                                         std::pair{"8:33", "devices/pci0000:00/usb2/block/sdc/sdc1"},
                                         std::pair{"8:49", "devices/pci0000:00/usb3/block/sdd/sdd1"}})
      qmtest::add_block_device(dir_.file("sys"), folder, number);
    // The third field is the device number, the fifth the mount point, and the source follows the
    // type after the dash. Numbers such as 0:50 have no entry in the sysfs tree above. The doubled
    // backslash leaves \040 in the file, the kernel's way of writing a space. Mount 26 has 25 as
    // its parent, so it covers it at /mnt/stack.
    qmtest::write_file(dir_.file("mountinfo"),
                       "20 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
                       "21 20 8:17 / /mnt/data rw - ext4 /dev/sdb1 rw\n"
                       "22 20 0:50 / /mnt/fuse rw - fuse /dev/sdc1 rw,user_id=0,group_id=0\n"
                       "23 20 0:51 / /mnt/user\\040fuse rw - fuse.hfsplus /dev/sdc1 rw,user_id=1000,group_id=1000\n"
                       "24 20 0:52 / /mnt/tmp rw - tmpfs /dev/sdb1 rw\n"
                       "25 20 8:17 / /mnt/stack rw - ext4 /dev/sdb1 rw\n"
                       "26 25 8:33 / /mnt/stack rw - ext4 /dev/sdc1 rw\n"
                       "27 20 8:49 / /mnt/unregistered rw - ext4 /dev/sdd1 rw\n"
                       "28 20 0:53 / /mnt/rootfuse-nodev rw - fuse.sshfs host:/srv rw,user_id=0,group_id=0\n");
    KVMediaControllerEnvironment env = environment();
    env.mountinfo = dir_.file("mountinfo");
    env.sysfsRoot = dir_.file("sys");
    KVMediaController::setEnvironmentForTesting(env);
    // sdd1 is in the tree and the mount table but is left unregistered on purpose, for the case of
    // a device without a medium.
    for (const char* name : {"sda2", "sdb1", "sdc1"}) registered(name);
  }
  qmtest::TempDir dir_;
};

// /mnt/data has number 8:17, which sysfs resolves to sdb1. /mnt/fuse has 0:50, which leads to no
// device, but its type is FUSE and user_id is 0, so its source /dev/sdc1 is believed. /mnt/tmp
// also names a /dev source, but tmpfs gets no such trust.
TEST_F(MediaMountedAtPathTest, FindsTheDeviceByNumberOrThroughARootFUSEMount) {
  struct Case {
    std::string path;
    const char* expected;  // null: none
  };
  const Case cases[] = {
      {"/", "sda2"},
      {"/mnt/data", "sdb1"},
      {"/mnt/data/", nullptr},            // not exactly the mount point
      {"/mnt/data/sub", nullptr},         // a folder inside it
      {"/mnt/fuse", "sdc1"},              // FUSE mounted by root: its source names the device
      {"/mnt/user fuse", nullptr},        // FUSE mounted by a user: its source proves nothing
      {"/mnt/tmp", nullptr},              // no device, whatever the source text says
      {"/mnt/stack", "sdc1"},             // the mount on top is the one the path shows
      {"/mnt/unregistered", nullptr},     // a device without a medium
      {"/mnt/rootfuse-nodev", nullptr},   // root's FUSE mount of something that is no device
      {"/mnt/none", nullptr},
      {"", nullptr},
      {"/mnt/\xff", nullptr},             // no UTF-8 form
  };
  auto c = controller();
  for (const Case& k : cases) {
    auto found = c->mediaMountedAtPath(k.path);
    if (k.expected) {
      // Stops the test on null, because the next line reads the medium's name.
      ASSERT_NE(found, nullptr) << k.path;
      EXPECT_EQ(found->bsdName(), k.expected) << k.path;
    } else {
      EXPECT_EQ(found, nullptr) << k.path;
    }
  }
}

// The media are still registered, and this path finds sdb1 while the table exists, so the null
// comes from the missing file alone. A failed read must end as "not found", not as an error to the
// caller.
TEST_F(MediaMountedAtPathTest, AnUnreadableMountTableFindsNothing) {
  unlink(dir_.file("mountinfo").c_str());
  EXPECT_EQ(controller()->mediaMountedAtPath("/mnt/data"), nullptr);
}

}  // namespace
