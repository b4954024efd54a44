// Who may use a medium and whether it is shown: claims of the medium and of its disk, privacy given
// and taken back by reason, restriction of a medium and everything it lives on, the custom icon of
// a mounted volume, and the SMART service slot.
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/medium/media.h"
#include "media/medium/media_attributes.h"
#include "media/medium/media_icon.h"
#include "tests/media/media_fakes.h"
#include "tests/support/record_capture.h"

namespace {

using KVMediaAttributes::bit;
constexpr uint64_t hidden = bit(20), hiddenByDiskService = bit(22);

// A whole disk with two partitions, kept by a provider of the test's own.
class MediaClaimsTest : public MediaControllerTest {
 protected:
  MediaClaimsTest()
      : provider_(std::make_shared<FakeProvider>()),
        disk_(KVMediaTesting::make("sdb", provider_)),
        first_(KVMediaTesting::make("sdb1", provider_)),
        second_(KVMediaTesting::make("sdb2", provider_)) {
    for (const auto& m : {disk_, first_, second_}) provider_->add(m);
    links_.link(disk_, first_);
    links_.link(disk_, second_);
  }
  uint64_t privacy(const KVMedia& media) { return KVMediaTesting::attributes(media) & (hidden | hiddenByDiskService); }

  std::shared_ptr<FakeProvider> provider_;
  std::shared_ptr<KVMedia> disk_, first_, second_;
  TreeLinks links_;
};

TEST_F(MediaClaimsTest, AClaimOfTheDiskHoldsItsPartitions) {
  EXPECT_FALSE(first_->claimedExclusive());
  // Another owner's claim, known to the disk service only.
  provider_->setDisk({"sdb", 0, true});
  EXPECT_TRUE(first_->claimedExclusive());
  EXPECT_FALSE(first_->claimedByApplication());
  provider_->setDisk({"sdb", 0, false});
  EXPECT_FALSE(second_->claimedExclusive());

  // This process's own claim.
  disk_->setClaimedExclusive(true);
  EXPECT_TRUE(disk_->claimedByApplication());
  EXPECT_TRUE(second_->claimedExclusive());
  EXPECT_FALSE(second_->claimedByApplication());
  disk_->setClaimedExclusive(false);
  EXPECT_FALSE(second_->claimedExclusive());

  // Without a provider only the medium's own bit counts.
  auto alone = KVMediaTesting::make("sdc");
  EXPECT_FALSE(alone->claimedExclusive());
  alone->setClaimedExclusive(true);
  EXPECT_TRUE(alone->claimedExclusive());
}

TEST_F(MediaClaimsTest, PrivacyFromTheDiskServiceReachesThePartitionsAndGoesOnlyForThatReason) {
  // The second partition is hidden already, for a reason of its own (an image file's name).
  second_->setPrivate(true, 0);
  ASSERT_EQ(privacy(*second_), hidden);

  qmtest::RecordCapture records;
  provider_->setDisk({"sdb", kDADiskOptionPrivate, false});
  disk_->setPrivateUsingDiskArb();
  EXPECT_EQ(privacy(*disk_), hidden | hiddenByDiskService);
  EXPECT_EQ(privacy(*first_), hidden | hiddenByDiskService);
  EXPECT_EQ(privacy(*second_), hidden);
  EXPECT_TRUE(first_->valueForUndefinedKey(KVMediaSuppressGUIKey).has_value());
  // Said again: nothing changes, and nothing is passed on.
  disk_->setPrivateUsingDiskArb();

  provider_->setDisk({"sdb", 0, false});
  disk_->setPrivateUsingDiskArb();
  EXPECT_EQ(privacy(*disk_), 0u);
  EXPECT_EQ(privacy(*first_), 0u);
  EXPECT_FALSE(first_->valueForUndefinedKey(KVMediaSuppressGUIKey).has_value());
  EXPECT_EQ(privacy(*second_), hidden);
  EXPECT_TRUE(second_->valueForUndefinedKey(KVMediaSuppressGUIKey).has_value());

  EXPECT_EQ(records.texts(), (std::vector<std::string>{disk_->description() + " set private",
                                                      first_->description() + " set private",
                                                      disk_->description() + " unset private",
                                                      first_->description() + " unset private"}));
}

TEST_F(MediaClaimsTest, WithoutTheDiskServicePrivacyStaysAsItIs) {
  disk_->setPrivate(true, hiddenByDiskService);
  disk_->setPrivateUsingDiskArb();  // the provider knows no disk "sdb"
  EXPECT_EQ(privacy(*disk_), hidden | hiddenByDiskService);
  EXPECT_EQ(privacy(*first_), hidden | hiddenByDiskService);
}

TEST_F(MediaClaimsTest, TheSMARTServiceIsKeptOnceAndSilencesTheNotSMARTMark) {
  auto service = [](const char* name) {
    return std::make_shared<const platform::iokit::RegistryEntry>(platform::iokit::EntryKind::device,
                                                                  platform::iokit::class_storage_device, name, "",
                                                                  platform::Dictionary{}, nullptr);
  };
  EXPECT_EQ(disk_->SMARTService(), nullptr);
  disk_->setSMARTService(nullptr);
  EXPECT_EQ(disk_->SMARTService(), nullptr);
  KVIOService first = service("first"), second = service("second");
  disk_->setSMARTService(first);
  disk_->setSMARTService(second);
  EXPECT_EQ(disk_->SMARTService(), first);
  disk_->setNotSMART();
  EXPECT_TRUE(disk_->isSMART());

  first_->setNotSMART();
  EXPECT_FALSE(first_->isSMART());
}

// Shows the same icon for every folder.
class VolumeIconLoader : public KVMediaIconLoader {
 public:
  std::shared_ptr<KVMediaImage> loadIcon(const std::string&, const std::string&) override { return nullptr; }
  std::shared_ptr<KVMediaImage> effectiveIcon(const std::string& path) override {
    return std::make_shared<KVMediaImage>(KVMediaImage{"icon of " + path});
  }
};

TEST_F(MediaClaimsTest, AMountedVolumeShowsItsOwnIconUntilItIsUnmounted) {
  std::shared_ptr<KVMedia> volume = registered("sdd1");
  EXPECT_FALSE(volume->loadCustomVolumeIcon()) << "not mounted";

  KVMediaMountRecord record;
  record.kind = "hfs";
  record.mount_point = "/media/Recovery";
  record.block_size = 4096;
  volume->setIsMounted(&record);
  EXPECT_FALSE(volume->loadCustomVolumeIcon()) << "no image class";
  EXPECT_EQ(KVMediaTesting::attributes(*volume) & bit(15), 0u);
  volume->setIsMounted(nullptr);

  KVMediaSetIconLoaderForTesting(std::make_shared<VolumeIconLoader>());
  volume->setIsMounted(&record);
  EXPECT_NE(KVMediaTesting::attributes(*volume) & bit(15), 0u);
  std::shared_ptr<KVMediaImage> icon = volume->icon();
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->name, "sdd1");
  volume->setIsMounted(nullptr);
  EXPECT_EQ(KVMediaTesting::attributes(*volume) & bit(15), 0u);
  KVMediaTesting::edit(*volume, [](KVMediaTesting::State& s) { EXPECT_EQ(s.e_icon, nullptr); });
  KVMediaSetIconLoaderForTesting(nullptr);
  KVMediaIconCacheResetForTesting();
}

// Restriction of the media a system lives on, over the registry of a fixture tree.
class MediaRestriction : public FixtureTreeTest {
 protected:
  KVMediaList makeMediaWithStores(const std::string& tree) {
    KVMediaList media = makeMedia(tree);
    for (const auto& m : media) m->discoverBackingStore();
    return media;
  }
  std::vector<std::string> restricted() {
    std::vector<std::string> names;
    for (const auto& m : controller()->mediaPassingTest([](const auto& m) { return m->restrictedDevice(); }))
      names.push_back(m->bsdName());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(MediaRestriction, APartitionRestrictsItsDiskButNotItsSiblings) {
  makeMediaWithStores("usb_stick");
  std::shared_ptr<KVMedia> sdb1 = controller()->mediaWithBSDName("sdb1");
  EXPECT_EQ(namesOf(sdb1->ancestors()), std::vector<std::string>{"sdb"});
  sdb1->setRestrictedDeviceAndAncestors();
  EXPECT_EQ(restricted(), (std::vector<std::string>{"sdb", "sdb1"}));
}

TEST_F(MediaRestriction, AVolumeOnAnArrayRestrictsTheArrayAndTheDisksBeneathIt) {
  makeMediaWithStores("md_array");
  std::shared_ptr<KVMedia> volume = controller()->mediaWithBSDName("dm-0");
  // The volume lives on the array, and the array on two disks: the disks count as well, or a
  // disk of the running system's array could be offered as a destination.
  EXPECT_EQ(namesOf(volume->ancestors()), (std::vector<std::string>{"md0", "vdb", "vdc"}));
  volume->setRestrictedDeviceAndAncestors();
  EXPECT_EQ(restricted(), (std::vector<std::string>{"dm-0", "md0", "vdb", "vdc"}));
}

// The registry restricts the disk of every system mount and swap area, not only that of "/": here
// /home lies on one partition of the SATA disk and a swap area on another.
TEST_F(MediaRestriction, TheSystemsMountsAndSwapAreasRestrictTheirDevicesAndDisks) {
  useTree("sata_disk");
  const std::string root = tree_->dir.path();
  const std::string block = "devices/pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0/block/sda";
  std::filesystem::create_directories(root + "/dev/block");
  for (const char* link : {"8:0 ", "8:1 sda1", "8:2 sda2", "8:5 sda5"}) {
    const std::string text(link);
    const std::string partition = text.substr(text.find(' ') + 1);
    const std::string target = "../../" + block + (partition.empty() ? "" : "/" + partition);
    ASSERT_EQ(symlink(target.c_str(), (root + "/dev/block/" + text.substr(0, text.find(' '))).c_str()), 0);
  }
  qmtest::TempDir tables;
  qmtest::write_file(tables.file("mountinfo"),
                     "20 1 254:0 / / rw - ext4 /dev/vda rw\n"
                     "21 20 8:2 / /home rw - ext4 /dev/sda2 rw\n"
                     "22 20 8:1 / /mnt/data rw - ext4 /dev/sda1 rw\n");
  qmtest::write_file(tables.file("swaps"), "Filename\tType\tSize\tUsed\tPriority\n/dev/sda5 partition 1024 0 -2\n");
  KVMediaControllerEnvironment env = environment();
  env.ioServicePlane = std::make_shared<KVRegistryServicePlane>(tree_->registry);
  env.sysfsRoot = root;
  env.mountinfo = tables.file("mountinfo");
  env.swaps = tables.file("swaps");
  env.deviceNumber = [](const std::string& path) -> std::optional<uint64_t> {
    if (path == "/dev/sda5") return makedev(8, 5);
    return std::nullopt;
  };
  KVMediaController::setEnvironmentForTesting(env);
  for (const auto& m : mediaOfRegistry(*tree_->registry)) m->discoverBackingStore();

  std::error_code ec;
  controller()->restrictSystemDisk(platform::sys::read_mount_table(ec, env.mountinfo.c_str()));
  ASSERT_FALSE(ec);
  EXPECT_EQ(restricted(), (std::vector<std::string>{"sda", "sda2", "sda5"}));
}

}  // namespace
