// What logical devices are built on, and the devices found by their ancestry: the members of md
// and dm devices from the kernel, volume groups, pools and provider lists on registries of
// hand-made services, when the medium's information counts as updated, the memory-card slot and
// the portable player, and the walks below and above media that these searches use.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/medium/media.h"
#include "media/medium/media_attributes.h"
#include "tests/media/media_fakes.h"

namespace {

using KVMediaAttributes::bit;
using platform::Dictionary;
using platform::Value;

// Runs the discoveries that connect a medium to the devices around it and checks what they store,
// announce or change. One fixture reads hand-made sysfs trees through the shared controller; the
// other builds chains of services in a FakePlane and registers media with a FakeProvider. A test
// makes the media first and then starts a discovery by hand, since a backing store holds
// registered media, not just names. Results are read back through storeOf, where "(none)" means
// that no set is stored, or through notices, attributes and transport values.
std::vector<std::string> storeOf(const KVMedia& media) {
  std::optional<KVMediaStoreValue> value = media.valueForUndefinedKey(KVMediaBackingStoreKey);
  const KVMediaSet* set = value ? std::get_if<KVMediaSet>(&*value) : nullptr;
  return set ? namesOf(*set) : std::vector<std::string>{"(none)"};
}

// Media over the registry of a fixture tree, made by the shared controller.
class FixtureBackingStores : public FixtureTreeTest {
 protected:
  // Makes one medium at a time, unlike makeMedia, so that a test can decide which devices are
  // still unregistered when a discovery runs. A name the tree does not have gives null.
  std::shared_ptr<KVMedia> make(const std::string& name) {
    platform::iokit::Entry entry = tree_->registry->media_entry(name);
    return entry ? controller()->createMediaWithIOService(entry, entry->properties()) : nullptr;
  }
  // The UpdatedInfo notices delivered since the last call.
  std::vector<std::string> updates(const NotificationRecorder& recorder) {
    // Notices are delivered by the main run loop, so nothing posted by a discovery is visible
    // until it has run; the second is virtual time.
    runMainLoop(1);
    std::vector<std::string> all = recorder.summary(), out;
    // Starts behind the deliveries that earlier calls have looked at. The prefix test keeps
    // entries such as "KVMediaNotificationUpdatedInfo dm-0" and drops other notices.
    for (size_t i = seen_; i < all.size(); ++i)
      if (all[i].rfind(std::string(KVMediaNotificationUpdatedInfo), 0) == 0) out.push_back(all[i]);
    // Moves past every delivery, including those filtered out, so none is looked at twice.
    seen_ = all.size();
    return out;
  }
  // An index into one recorder's deliveries: passing a second recorder to updates() in the same
  // test would skip its first entries.
  size_t seen_ = 0;
};

TEST_F(FixtureBackingStores, ArraysAndMappedDevicesAreBuiltOnTheDevicesTheKernelNames) {
  // makeMedia finishes before the loop body first runs, so each discovery finds the whole tree
  // registered, whatever order the devices come in.
  for (const std::shared_ptr<KVMedia>& media : makeMedia("md_array")) media->discoverBackingStore();
  std::shared_ptr<KVMediaController> c = controller();
  EXPECT_EQ(storeOf(*c->mediaWithBSDName("md0")), (std::vector<std::string>{"vdb", "vdc"}));
  EXPECT_EQ(storeOf(*c->mediaWithBSDName("dm-0")), std::vector<std::string>{"md0"});
  // A plain disk is built on nothing and keeps no set at all, which storeOf tells apart from an
  // empty one.
  EXPECT_EQ(storeOf(*c->mediaWithBSDName("vdb")), std::vector<std::string>{"(none)"});
  // What the store is read for: the physical store of the volume, the volumes on a member.
  EXPECT_EQ(namesOf(c->mediaWithBSDName("dm-0")->physicalBackingStore()), std::vector<std::string>{"md0"});
  // The same relation seen from below: vdc is a member of md0, so md0 is listed as a volume on it.
  EXPECT_EQ(namesOf(c->mediaWithBSDName("vdc")->logicalVolumes().value_or(KVMediaSet())),
            std::vector<std::string>{"md0"});
}

TEST_F(FixtureBackingStores, UpdatesAreAnnouncedUntilTheStoreIsKnownAndWhenADiscoveryRuns) {
  useTree("md_array");
  NotificationRecorder recorder;
  std::shared_ptr<KVMedia> volume = make("dm-0");
  std::shared_ptr<KVMedia> disk = make("vdb");
  // Throws away the notices that creating the two media caused, so that the next call shows only
  // those of the discovery.
  updates(recorder);

  // The array under the volume is not registered yet: nothing to store, searched again next time.
  volume->discoverBackingStore();
  EXPECT_EQ(storeOf(*volume), std::vector<std::string>{"(none)"});
  EXPECT_EQ(updates(recorder), std::vector<std::string>{"KVMediaNotificationUpdatedInfo dm-0"});
  make("md0");
  // Registering md0 may post notices too; they are drained so that the second discovery is counted
  // alone.
  updates(recorder);
  volume->discoverBackingStore();
  EXPECT_EQ(storeOf(*volume), std::vector<std::string>{"md0"});
  EXPECT_EQ(updates(recorder), std::vector<std::string>{"KVMediaNotificationUpdatedInfo dm-0"});
  // Known now, and no discovery is due for a virtual device: nothing more to say.
  volume->discoverBackingStore();
  EXPECT_EQ(updates(recorder), std::vector<std::string>{});

  // A disk that is no logical device never stores anything, so it always says so.
  disk->discoverBackingStore();
  disk->discoverBackingStore();
  // Both calls came before the main loop ran, and their notices arrive as one delivery.
  EXPECT_EQ(updates(recorder), std::vector<std::string>{"KVMediaNotificationUpdatedInfo vdb"});
  disk->discoverBackingStore();
  EXPECT_EQ(updates(recorder), std::vector<std::string>{"KVMediaNotificationUpdatedInfo vdb"});
}

TEST_F(FixtureBackingStores, TheWalksBelowAndAboveAMedium) {
  makeMedia("sata_disk");
  std::shared_ptr<KVMediaController> c = controller();

  std::vector<std::string> below;
  // No starting list is given here. Only sda contributes, once for each of its three partitions;
  // the partitions have no media below them.
  c->enumerateMedia(std::nullopt, platform::iokit::class_media,
                    [&](const std::shared_ptr<KVMedia>& media, const KVIOService& service, const Dictionary& properties) {
                      // Records the medium the walk started from, the service it found and the
                      // name in the properties, so a mismatch between the three would show, as in
                      // "sda>sda1:sda1".
                      below.push_back(media->bsdName() + ">" + service->kernel_name() + ":" +
                                      platform::find(properties, "BSD Name")->string_or(""));
                      return true;
                    });
  EXPECT_EQ(below, (std::vector<std::string>{"sda>sda1:sda1", "sda>sda2:sda2", "sda>sda5:sda5"}));

  below.clear();
  c->enumerateMedia(KVMediaList{c->mediaWithBSDName("sda")}, platform::iokit::class_media,
                    [&](const std::shared_ptr<KVMedia>&, const KVIOService& service, const Dictionary&) {
                      below.push_back(service->kernel_name());
                      // Returning false ends the walk, which is why sda2 and sda5 are missing from
                      // the result.
                      return false;
                    });
  EXPECT_EQ(below, std::vector<std::string>{"sda1"});

  std::vector<std::string> above;
  c->enumerateParentsOfMedia(c->mediaWithBSDName("sda5"),
                             [&](const std::shared_ptr<KVMedia>& media, const KVIOService& service, const Dictionary&) {
                               EXPECT_EQ(media->bsdName(), "sda5");
                               above.push_back(service->class_name());
                               // Goes on until the storage device has been recorded, then stops
                               // the climb there. The single "IOMedia" in the result is the disk
                               // sda: the walk begins above sda5 and does not report sda5 itself.
                               return service->class_name() != platform::iokit::class_storage_device;
                             });
  EXPECT_EQ(above, (std::vector<std::string>{"IOMedia", "IOBlockStorageDriver", "IOBlockStorageDevice"}));
}

TEST_F(FixtureBackingStores, TheMemoryCardDiscoveryRunsOnceForAnInternalWholeDisk) {
  makeMedia("sd_card");
  std::shared_ptr<KVMedia> card = controller()->mediaWithBSDName("mmcblk0");
  EXPECT_TRUE(card->performAppleCardReaderDiscovery());
  // Joining bus and type with OR lets one comparison cover both values.
  EXPECT_EQ(card->transportBus() | card->transportType(), 0x40001u);
  // The result says whether the discovery ran, so a repeat on the same medium gives false although
  // the card was recognised.
  EXPECT_FALSE(card->performAppleCardReaderDiscovery());
  EXPECT_FALSE(controller()->mediaWithBSDName("mmcblk0p1")->performAppleCardReaderDiscovery()) << "no whole disk";
  EXPECT_FALSE(card->performAppleiPodDiscovery()) << "not external";
}

TEST_F(FixtureBackingStores, AUSBStickIsNoPlayer) {
  makeMedia("usb_stick");
  std::shared_ptr<KVMedia> stick = controller()->mediaWithBSDName("sdb");
  EXPECT_FALSE(stick->performAppleCardReaderDiscovery()) << "not internal";
  // True means only that the discovery ran. That it found no player shows in the attribute bit
  // below, which stays clear.
  EXPECT_TRUE(stick->performAppleiPodDiscovery());
  EXPECT_EQ(KVMediaTesting::attributes(*stick) & bit(29), 0u);
  EXPECT_FALSE(stick->performAppleiPodDiscovery());
}

// Registries of hand-made services, with a provider of the test's own.
class HandMadeBackingStores : public MediaControllerTest {
 protected:
  HandMadeBackingStores() : plane_(std::make_shared<FakePlane>()), provider_(std::make_shared<FakeProvider>()) {
    // Without a plane of its own the provider would answer from this machine's registry, and the
    // hand-made services would not be found.
    provider_->setPlane(plane_);
  }
  // A registered medium of `service`, its attributes read.
  std::shared_ptr<KVMedia> medium(const KVIOService& service) {
    auto media = KVMedia::initWithIORegProperties(service->properties(), provider_);
    provider_->add(media);
    // The parent link is looked up when links_ is destroyed, so handing the medium over before its
    // attributes are read still covers links made later.
    links_.undoLinkOf(media);
    EXPECT_TRUE(media->updateAttributesFromIOService(service)) << service->name();
    return media;
  }
  // Builds the two services that stand above a disk, the storage device and its driver, and
  // returns the driver, because that is what a disk hangs from. `above` becomes the parent of the
  // storage device.
  KVIOService device(const char* interconnect, const char* location, Dictionary more = {},
                     const KVIOService& above = nullptr) {
    Dictionary pc{{"Physical Interconnect", interconnect}, {"Physical Interconnect Location", location}};
    // Replaces an entry of this name in `more`, so the two arguments decide the transport.
    more["Protocol Characteristics"] = pc;
    KVIOService storage = plane_->add(platform::iokit::class_storage_device, "device", std::move(more), above);
    return plane_->add(platform::iokit::class_storage_driver, "IOBlockStorageDriver", {}, storage);
  }
  KVIOService disk(const std::string& bsd, const KVIOService& above, Dictionary more = {}) {
    more["BSD Name"] = bsd;
    // FakePlane reads this flag to make the entry a whole disk; partition() sets it to false and
    // gets a partition.
    more["Whole"] = true;
    return plane_->add(platform::iokit::class_media, bsd + " Media", std::move(more), above);
  }
  KVIOService partition(const std::string& bsd, const KVIOService& above, Dictionary more = {}) {
    more["BSD Name"] = bsd;
    more["Whole"] = false;
    return plane_->add(platform::iokit::class_media, bsd, std::move(more), above);
  }

  std::shared_ptr<FakePlane> plane_;
  std::shared_ptr<FakeProvider> provider_;
  // Declared last and so destroyed first: the links are undone while the provider and the plane
  // still exist.
  TreeLinks links_;
};

TEST_F(HandMadeBackingStores, ALogicalVolumeIsBuiltOnTheMembersOfItsGroupThatAreAttached) {
  constexpr const char* memberType = "53746F72-6167-11AA-AA11-00306543ECAC";
  KVIOService physical = disk("sdb", device("SATA", "Internal"));
  KVIOService member = partition("sdb2", physical, {{"Content", memberType}});
  // Ties the partition to the group: this service below sdb2 carries the member's identifier PV-1
  // and the group's, LVG-1.
  plane_->add("CoreStoragePhysical", "pv", {{"com.apple.corestorage.pv.uuid", "PV-1"}, {"com.apple.corestorage.lvg.uuid", "LVG-1"}},
              member);
  // The group lists two members, but no service carries PV-2. The expected store is therefore sdb2
  // alone, and the absent member does not make the discovery fail.
  KVIOService group = plane_->add("CoreStorageGroup", "group",
                                  {{"com.apple.corestorage.lvg.physicalVolumes", platform::Array{Value("PV-1"), Value("PV-2")}}});
  KVIOService volumeService = disk("dm-5", plane_->add("CoreStorageLogical", "lv", {}, group),
                                   {{"CoreStorage", true}, {"UUID", "LV-1"}, {"CoreStorage LVG UUID", "LVG-1"}});
  medium(physical);
  std::shared_ptr<KVMedia> memberMedia = medium(member);
  std::shared_ptr<KVMedia> volume = medium(volumeService);

  volume->discoverBackingStore();
  EXPECT_EQ(storeOf(*volume), std::vector<std::string>{"sdb2"});
  // The discovery also writes to the member: both identifiers are copied from the service below it
  // into its key-value store.
  EXPECT_EQ(storedText(*memberMedia, "com.apple.corestorage.pv.uuid"), "PV-1");
  EXPECT_EQ(storedText(*memberMedia, KVMediaCoreStorageGroupUUIDKey), "LVG-1");
  EXPECT_EQ(namesOf(memberMedia->logicalVolumes().value_or(KVMediaSet())), std::vector<std::string>{"dm-5"});
}

TEST_F(HandMadeBackingStores, APoolContainerIsBuiltOnThePartitionThatHoldsIt) {
  KVIOService physical = disk("sdc", device("SATA", "Internal"));
  KVIOService store = partition("sdc2", physical, {{"Content", "7C3457EF-0000-11AA-AA11-00306543ECAC"}});
  // The container is a whole disk in its own right, yet it sits below the partition sdc2 with a
  // scheme service between them; that ancestry leads to its store.
  KVIOService container =
      disk("sdc2c", plane_->add("PoolScheme", "scheme", {}, store), {{"Content", "EF57347C-0000-11AA-AA11-00306543ECAC"}});
  medium(physical);
  std::shared_ptr<KVMedia> storeMedia = medium(store);
  std::shared_ptr<KVMedia> containerMedia = medium(container);
  // A volume inside the container, registered so that the lookup from sdc2 has something to find.
  medium(partition("sdc2c1", container));

  containerMedia->discoverBackingStore();
  EXPECT_EQ(storeOf(*containerMedia), std::vector<std::string>{"sdc2"});
  // The partition keeps the container's name as text, which leads back from the store to what is
  // built on it.
  EXPECT_EQ(storedText(*storeMedia, KVMediaAPFSRefContainerKey), "sdc2c");
  // The volumes on the partition are the container's.
  EXPECT_EQ(namesOf(storeMedia->logicalVolumes().value_or(KVMediaSet())), std::vector<std::string>{"sdc2c1"});
}

TEST_F(HandMadeBackingStores, ASetThatListsItsProvidersIsBuiltOnThoseThatAreRegistered) {
  medium(disk("sdd", device("SATA", "Internal")));
  medium(disk("sde", device("SATA", "Internal")));
  // Three providers are listed but only sdd and sde are registered, so sdz is left out of the
  // stored set.
  KVIOService set = disk("md9", device("RAID", "Internal"),
                         {{"RAID", 1}, {"SoftRAID Volume ID", "x"},
                          {"SoftRAID Provider Array", platform::Array{Value("sdd"), Value("sde"), Value("sdz")}}});
  std::shared_ptr<KVMedia> setMedia = medium(set);
  setMedia->discoverBackingStore();
  EXPECT_EQ(storeOf(*setMedia), (std::vector<std::string>{"sdd", "sde"}));
}

TEST_F(HandMadeBackingStores, AnInternalDiskBehindACardSlotAndAnExternalOneBehindAPlayer) {
  // The slot stands above the storage device, so the search has to climb from the disk past its
  // driver and device. Its dictionary is empty: the presence of the key is enough.
  KVIOService slot = plane_->add(platform::iokit::class_service, "slot", {{"Card Characteristics", Dictionary{}}});
  KVIOService cardDisk = disk("mmcblk2", device("PCI-Express", "Internal", {}, slot));
  std::shared_ptr<KVMedia> card = medium(cardDisk);
  std::shared_ptr<KVMedia> cardPartition = medium(partition("mmcblk2p1", cardDisk));
  // The starting value is checked first, since the discovery is expected to replace 0x200000 with
  // 0x40000 and keep the low 1.
  ASSERT_EQ(card->transportBus() | card->transportType(), 0x200001u);
  EXPECT_TRUE(card->performAppleCardReaderDiscovery());
  EXPECT_EQ(card->transportBus() | card->transportType(), 0x40001u);
  // The discovery ran on the whole disk only, yet its partition reports the new transport too.
  EXPECT_EQ(cardPartition->transportBus() | cardPartition->transportType(), 0x40001u);

  // Two spellings of the product name, both of which must be recognised: letter case does not
  // matter.
  for (const char* product : {"iPod", "IPOD"}) {
    KVIOService player = plane_->add(platform::iokit::class_usb_device, "player", {{"USB Product Name", product}});
    // The product is part of the BSD name, so each round registers a medium of its own and starts
    // with a discovery that has not run.
    std::shared_ptr<KVMedia> media = medium(disk(std::string("sd") + product, device("USB", "External", {}, player)));
    EXPECT_TRUE(media->performAppleiPodDiscovery());
    EXPECT_NE(KVMediaTesting::attributes(*media) & bit(29), 0u) << product;
    EXPECT_FALSE(media->performAppleiPodDiscovery());
  }
}

TEST_F(HandMadeBackingStores, TheWalkBelowAMediumDescendsThroughOtherServicesButNotIntoMedia) {
  KVIOService whole = disk("sdf", device("SATA", "Internal"));
  KVIOService scheme = plane_->add("PartitionScheme", "scheme", {}, whole);
  KVIOService first = partition("sdf1", scheme);
  // One service of the same class lies inside the partition and one beside it, so the result shows
  // which way the walk went.
  plane_->add("CoreStoragePhysical", "pv below a partition", {}, first);
  plane_->add("CoreStoragePhysical", "pv below the scheme", {}, scheme);
  std::shared_ptr<KVMedia> media = medium(whole);
  std::vector<std::string> found;
  auto collect = [&](const std::shared_ptr<KVMedia>&, const KVIOService& service, const Dictionary&) {
    found.push_back(service->name());
    return true;
  };
  // The walk passes through the scheme but stops at sdf1, so the service below the partition is
  // not reported.
  KVEnumerateServicesBelowMedia(*plane_, {media}, "CoreStoragePhysical", collect);
  EXPECT_EQ(found, std::vector<std::string>{"pv below the scheme"});
  found.clear();
  // Not descending into a medium does not hide it: sdf1 itself is found when media are asked for.
  KVEnumerateServicesBelowMedia(*plane_, {media}, platform::iokit::class_media, collect);
  EXPECT_EQ(found, std::vector<std::string>{"sdf1"});
}

}  // namespace
