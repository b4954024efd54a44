// Boot media over hand-made machines: a mount table and sysfs links that say which device holds
// "/", efivarfs folders with and without a boot-device variable (tests/fixtures/efivars), and a
// registry whose partitions carry GUIDs. Also the placeholder medium of a disk image to be made.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media/medium/media.h"
#include "media/medium/media_attributes.h"
#include "media/registry/media_controller.h"
#include "tests/media/media_fakes.h"
#include "tests/support/environment.h"
#include "tests/support/log_capture.h"
#include "tests/support/sysfs_tree.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace KVMediaAttributes;

const std::string kBootGuid = "5E0B7C2A-91D4-4F38-A6C1-0D2E3F405162";  // named by efivars/valid

std::string efivars(const std::string& name) { return qmtest::fixture_dir() + "/efivars/" + name; }

// A machine of its own: disk sda with partitions sda1 (the GUID the "valid" variable names) and
// sda2, and a mount table whose "/" is the partition the test chooses.
class BootMediaTest : public MediaControllerTest {
 protected:
  void SetUp() override {
    plane_ = std::make_shared<FakePlane>();
    const KVIOService disk = plane_->add("IOMedia", "Disk Media", {{"BSD Name", "sda"}, {"Whole", true}});
    plane_->add("IOMedia", "Boot", {{"BSD Name", "sda1"}, {"UUID", kBootGuid}}, disk);
    plane_->add("IOMedia", "Data", {{"BSD Name", "sda2"}, {"UUID", "0FC63DAF-8483-4772-8E79-3D69D8477DE4"}}, disk);
    qmtest::add_block_device(sysfs_.path(), "devices/virtual/block/sda/sda1", "8:1");
    qmtest::add_block_device(sysfs_.path(), "devices/virtual/block/sda/sda2", "8:2");
    mountRootOn(1);
    useEfivars("none");
  }

  // Forgets the controller and its runtime: the next one is made with the environment set now.
  void restart() {
    runtime_.reset();
    KVMediaController::resetForTesting();
    runtime_.emplace(platform::runtime::testing::ClockMode::fake);
  }
  void useEfivars(const std::string& name) {
    KVMediaControllerEnvironment env = environment();
    env.ioServicePlane = plane_;
    env.mountinfo = mountinfo_;
    env.sysfsRoot = sysfs_.path();
    env.efivarfsRoot = efivars(name);
    KVMediaController::setEnvironmentForTesting(env);
  }
  // Makes the mount table say that partition sda<n> is mounted at "/".
  void mountRootOn(int partition) {
    qmtest::write_file(mountinfo_, "21 1 8:" + std::to_string(partition) + " / / rw,relatime - ext4 /dev/sda" +
                                       std::to_string(partition) + " rw\n");
  }
  // The three media, registered.
  void registerMedia() {
    disk_ = registered("sda");
    boot_ = registered("sda1");
    data_ = registered("sda2");
    KVMediaTesting::setAttributes(*disk_, WholeDisk);
    links_.link(disk_, boot_);
    links_.link(disk_, data_);
  }

  std::shared_ptr<FakePlane> plane_;
  qmtest::TempDir sysfs_, dir_;
  std::string mountinfo_ = dir_.file("mountinfo");
  std::shared_ptr<KVMedia> disk_, boot_, data_;
  TreeLinks links_;
};

TEST_F(BootMediaTest, NvramBootMediaByVariable) {
  struct Case {
    const char* name;
    const char* efivars;
    bool rootIsLogical;
    std::string expected;  // BSD name, "" for none
    std::string warning;   // a text the log must hold
  };
  const Case cases[] = {
      {"no efivarfs, as on this machine: no answer", "none", false, "", "Missing AppleEFINVRAM IOService."},
      {"the variable names a registered partition", "valid", false, "sda1", ""},
      {"the second dictionary's IOMatch", "second-match", false, "sda2", ""},
      {"no variable: the medium at \"/\"", "missing", false, "sda1", "efi-boot-device is missing"},
      {"a network start-up: the medium at \"/\"", "network", false, "sda1", "names no medium here"},
      {"no variable and a logical root: none", "missing", true, "", "efi-boot-device is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    useEfivars(c.efivars);
    registerMedia();
    if (c.rootIsLogical) KVMediaTesting::setAttributes(*boot_, APFSVolume);
    qmtest::LogCapture log;
    const std::shared_ptr<KVMedia> answer = KVMedia::nvramBootMedia();
    EXPECT_EQ(answer ? answer->bsdName() : "", c.expected);
    EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("IOMatch"), std::string::npos) << "the firmware's values are never written out";
    KVMediaTesting::setAttributes(*boot_, 0, APFSVolume);
  }
}

TEST_F(BootMediaTest, NvramGuidOfNoRegisteredMediumFallsBackOnRoot) {
  useEfivars("valid");
  registerMedia();
  controller()->removeMediaWithBSDName("sda1");
  mountRootOn(2);
  qmtest::LogCapture log;
  const std::shared_ptr<KVMedia> answer = KVMedia::nvramBootMedia();
  EXPECT_EQ(answer, data_);
  EXPECT_NE(log.text().find("Could not find local OS X NVRAM boot media"), std::string::npos) << log.text();
}

TEST_F(BootMediaTest, RootMediaIsComputedOnceAndKept) {
  registerMedia();
  EXPECT_EQ(KVMedia::possbileBootMediaForRootMedia(), boot_);
  mountRootOn(2);
  EXPECT_EQ(KVMedia::possbileBootMediaForRootMedia(), boot_) << "kept even after \"/\" changed";
}

// A "/" on no block device (an overlay, tmpfs, a network file system): no medium holds it, so
// none is the boot medium either when the firmware names none. Here the overlay is stacked on a
// partition's mount, as a live system's is: what "/" shows is the overlay.
TEST_F(BootMediaTest, RootOnNoBlockDeviceHasNoMedium) {
  qmtest::write_file(mountinfo_,
                     "21 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
                     "30 21 0:44 / / rw,relatime - overlay overlay rw,lowerdir=/l\n");
  useEfivars("missing");
  registerMedia();
  const std::shared_ptr<KVMedia> root = KVMedia::possbileBootMediaForRootMedia();
  EXPECT_EQ(root ? root->bsdName() : "", "");
  const std::shared_ptr<KVMedia> boot = KVMedia::nvramBootMedia();
  EXPECT_EQ(boot ? boot->bsdName() : "", "");
}

TEST_F(BootMediaTest, LogicalRootTakesTheFirmwaresBootHelperOnItsDisk) {
  struct Case {
    const char* name;
    const char* content;  // of the partition the variable names
    bool backedByThatDisk;
    bool expectNvramMedium;
  };
  const Case cases[] = {
      {"a boot helper on the root's disk", "Apple_Boot", true, true},
      {"not a boot helper", "Apple_HFS", true, false},
      {"a boot helper on another disk", "Apple_Boot", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh controller: the answer is worked out once per controller.
    restart();
    plane_ = std::make_shared<FakePlane>();
    const KVIOService disk = plane_->add("IOMedia", "Disk Media", {{"BSD Name", "sda"}, {"Whole", true}});
    plane_->add("IOMedia", "Boot", {{"BSD Name", "sda1"}, {"UUID", kBootGuid}, {"Content", c.content}}, disk);
    plane_->add("IOMedia", "Data", {{"BSD Name", "sda2"}}, disk);
    useEfivars("valid");
    registerMedia();
    KVMediaTesting::edit(*boot_, [&](KVMediaTesting::State& s) { s.e_media["Content"] = c.content; });
    // "/" is a logical volume on sda2, or on a disk of its own.
    auto other = registered("sdb");
    KVMediaTesting::setAttributes(*data_, APFSVolume);
    mountRootOn(2);
    const std::shared_ptr<KVMedia> store = c.backedByThatDisk ? data_ : other;
    data_->setValueForUndefinedKey(KVMediaStoreValue(KVMediaSet{store}), KVMediaBackingStoreKey);
    const std::shared_ptr<KVMedia> answer = KVMedia::possbileBootMediaForRootMedia();
    EXPECT_EQ(answer, c.expectNvramMedium ? boot_ : nullptr);
    data_->setValueForUndefinedKey(std::nullopt, KVMediaBackingStoreKey);
  }
}

TEST_F(BootMediaTest, InitialDiscoveryWorksTheBootMediumOutShortlyAfter) {
  registerMedia();
  KVPostMediaNotification(KVMediaNotificationInitialDiscoveryCompleted, controller());
  runMainLoop(0.1);
  // Not yet: "/" moves before the delayed call, and the call sees the new medium.
  mountRootOn(2);
  runMainLoop(0.2);
  mountRootOn(1);
  EXPECT_EQ(KVMedia::possbileBootMediaForRootMedia(), data_) << "worked out 0.15 s after the notice";
}

using DiskImagePlaceholder = MediaControllerTest;

TEST_F(DiskImagePlaceholder, OneUnregisteredWritableMediumThatIsNeverProbed) {
  const std::shared_ptr<KVMediaController> controller = this->controller();
  // Two threads ask at once: one placeholder.
  std::shared_ptr<KVMedia> first, second;
  std::thread other([&] { second = KVMedia::newDiskImagePlaceholderMedia(); });
  first = KVMedia::newDiskImagePlaceholderMedia();
  other.join();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(KVMedia::newDiskImagePlaceholderMedia(), first);

  EXPECT_EQ(first->bsdName(), "newDiskImagePlaceholder");
  EXPECT_EQ(first->volumeName(), "New Disk Image");
  EXPECT_TRUE(first->isWritable());
  EXPECT_EQ(first->fsType(), 0x7fff);
  EXPECT_EQ(first->devBlockSize(), 512u);
  EXPECT_EQ(first->transportType() | first->transportBus(), 0x2004u);
  EXPECT_EQ(first->uuidString(), "5B300A61-6162-42C6-B19D-D23BEDA65B57");
  EXPECT_EQ(KVMediaTesting::attributes(*first), 0x8000000000200004ull);
  EXPECT_EQ(KVMediaTesting::snapshot(*first).e_smartStatus, -2);
  EXPECT_EQ(controller->mediaWithBSDName("newDiskImagePlaceholder"), nullptr) << "never registered";
  first->probe(true);
  EXPECT_EQ(KVMediaTesting::snapshot(*first).e_probedAttributes, std::nullopt) << "a probe of it is abandoned";
}

}  // namespace
