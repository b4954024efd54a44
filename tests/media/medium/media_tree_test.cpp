// The tree of media: children kept by BSD name and announced on the main thread, the walks up
// (progenitor, backing store) and across (logical volumes and descendants).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/medium/media.h"
#include "media/medium/media_attributes.h"
#include "tests/media/media_fakes.h"
#include "tests/support/record_capture.h"

namespace {

using KVMediaAttributes::bit;
namespace rt = platform::runtime;

// The tests here build small trees of media on a fake provider and compare what each medium
// answers about its children, its ancestors and the volumes that rest on it. Changes made through
// addChild and remChild reach a recorder only once deliver() has run the main loop, so a test
// delivers before it counts notices. Relations that are not parent and child, such as a backing
// store or a group UUID, are written straight into a medium under a key, and the queries then look
// among the media that make() registered.
class MediaTreeTest : public ::testing::Test {
 protected:
  static void deliver() { rt::RunLoop::main()->run_for(platform::from_seconds(0.01)); }

  // Declared first, so the runtime exists before the provider and the media of a test and is torn
  // down after the provider.
  rt::testing::ScopedRuntime runtime_{rt::testing::ClockMode::fake};
  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();

  // Registration matters as much as construction: mediaWithBSDName and the searches for logical
  // volumes work from the provider. KVMediaTesting::make called directly leaves a medium
  // unregistered.
  std::shared_ptr<KVMedia> make(const std::string& name, uint64_t attributes = 0) {
    auto media = KVMediaTesting::make(name, provider_);
    KVMediaTesting::setAttributes(*media, attributes);
    provider_->add(media);
    return media;
  }
};

TEST_F(MediaTreeTest, AddAndRemoveAnnounceTheChildOnTheMainThread) {
  NotificationRecorder recorder;
  auto disk = make("sdb");
  auto partition = make("sdb1");
  TreeLinks tree;

  disk->addChild(partition);
  EXPECT_TRUE(recorder.deliveries().empty()) << "not before the main thread runs its loop";
  deliver();
  disk->remChild(partition);
  deliver();

  auto deliveries = recorder.deliveries();
  ASSERT_EQ(deliveries.size(), 2u);
  // Both notices carry the same name and object, so only the key in user_objects tells them apart:
  // index 0 must hold "add", index 1 "remove".
  for (size_t i = 0; i < 2; ++i) {
    const rt::Notification& n = deliveries[i].notification;
    EXPECT_TRUE(deliveries[i].onMainThread);
    EXPECT_EQ(n.name, "KVMediaNotificationChildChange");
    EXPECT_EQ(n.object.get<KVMedia>(), disk);
    const char* key = i == 0 ? "add" : "remove";
    ASSERT_EQ(n.user_objects.count(key), 1u) << key;
    EXPECT_EQ(n.user_objects.at(key).get<KVMedia>(), partition);
  }
  // Removing the last child leaves an empty list, not nullopt, which is the answer of a medium
  // that never had a child.
  EXPECT_EQ(disk->children(), KVMediaList{});
  EXPECT_EQ(disk->childCount(), 0u);
}

TEST_F(MediaTreeTest, ASecondObjectWithTheSameNameReplacesTheFirstSilently) {
  auto disk = make("sdb");
  auto first = make("sdb1");
  auto second = KVMediaTesting::make("sdb1");
  auto other = make("sdb2");
  disk->addChild(first);
  disk->addChild(other);
  deliver();

  // Created after the first two additions were delivered, so a notice seen here could only come
  // from the replacement.
  NotificationRecorder recorder;
  qmtest::RecordCapture records;
  disk->addChild(second);
  deliver();
  EXPECT_TRUE(recorder.deliveries().empty());
  EXPECT_EQ(records.texts(), std::vector<std::string>{"Oops! Parent 'sdb' already contains child 'sdb1'."});
  ASSERT_EQ(disk->childCount(), 2u);
  // Both objects are named sdb1, so this compares the pointers to show that the newer object took
  // index 0 and sdb2 kept index 1.
  EXPECT_EQ(disk->children()->at(0), second) << "replaced in place";
  EXPECT_EQ(disk->children()->at(1), other);

  disk->remChild(first);  // equal by name: removes the entry that replaced it
  disk->remChild(other);
  deliver();
  EXPECT_EQ(disk->childCount(), 0u);
}

TEST_F(MediaTreeTest, RemovingAnAbsentChildChangesAndPostsNothing) {
  NotificationRecorder recorder;
  qmtest::RecordCapture records;
  auto disk = make("sdb");
  auto stranger = make("sdc1");
  disk->remChild(stranger);
  EXPECT_EQ(disk->children(), std::nullopt) << "no list is made for a removal";
  disk->addChild(make("sdb1"));
  deliver();
  disk->remChild(stranger);
  deliver();
  // The single notice belongs to the addition of sdb1 between the two failed removals, one made
  // without a child list and one with a list that lacks sdc1.
  EXPECT_EQ(recorder.names(), std::vector<std::string>{"KVMediaNotificationChildChange"});
  EXPECT_EQ(disk->childCount(), 1u);
  EXPECT_EQ(records.texts(), std::vector<std::string>(2, "Oops! Parent 'sdb' does not contain child 'sdc1'."));
  for (const auto& record : records.records()) {
    EXPECT_EQ(record.facility, 101);
    EXPECT_EQ(record.level, 6);
  }
  // The child was created inline with no variable of its own, so it is fetched back from the
  // provider by name.
  disk->remChild(provider_->mediaWithBSDName("sdb1"));
}

TEST_F(MediaTreeTest, ALeafHasNoChildList) {
  auto partition = make("sdb1");
  EXPECT_EQ(partition->children(), std::nullopt);
  EXPECT_EQ(partition->childCount(), 0u);
  EXPECT_EQ(namesOf(partition->descendants()), std::vector<std::string>{});
  EXPECT_EQ(namesOf(partition->selfAndDescendants()), std::vector<std::string>{"sdb1"});
}

TEST_F(MediaTreeTest, ProgenitorAndPhysicalBackingStoreWalkUp) {
  auto disk = make("sdb", bit(4));
  auto partition = make("sdb1");
  auto volume = make("sdb1v");
  TreeLinks tree;
  tree.link(disk, partition);
  tree.link(partition, volume);

  EXPECT_EQ(disk->progenitor(), disk);
  EXPECT_EQ(volume->progenitor(), disk);
  EXPECT_EQ(namesOf(disk->physicalBackingStore()), std::vector<std::string>{"sdb"});
  EXPECT_EQ(namesOf(partition->physicalBackingStore()), std::vector<std::string>{"sdb"});
  // Unlike progenitor(), which climbs to sdb, this walk stops at the parent sdb1.
  EXPECT_EQ(namesOf(volume->physicalBackingStore()), std::vector<std::string>{"sdb1"});

  auto raid = make("md0", bit(19));
  // The raid has no parent here, so its answer must come from this set, and both members are
  // returned.
  raid->setValueForUndefinedKey(KVMediaSet{partition, make("sdc1")}, "e_backingStore_");
  EXPECT_EQ(namesOf(raid->physicalBackingStore()), (std::vector<std::string>{"sdb1", "sdc1"}));
}

// sdb gets dm-1, which it backs itself, and md0, which its child sdb1 backs. sdb1 gets md0 alone,
// because the search does not go up to its parent.
TEST_F(MediaTreeTest, LogicalVolumesAreThoseBackedByTheMediumOrItsChildren) {
  auto disk = make("sdb", bit(4));
  auto partition = make("sdb1");
  auto otherDisk = make("sdc", bit(4));
  auto raidSet = make("md0", bit(19));
  auto csVolume = make("dm-1", bit(27));
  auto notLogical = make("sdz", 0);
  TreeLinks tree;
  tree.link(disk, partition);
  raidSet->setValueForUndefinedKey(KVMediaSet{partition}, "e_backingStore_");
  csVolume->setValueForUndefinedKey(KVMediaSet{disk}, "e_backingStore_");
  // Backed by sdb1 just as md0 is, but with no attribute bits set, so it must stay out of every
  // result below.
  notLogical->setValueForUndefinedKey(KVMediaSet{partition}, "e_backingStore_");

  EXPECT_EQ(namesOf(disk->logicalVolumes().value_or(KVMediaSet{})), (std::vector<std::string>{"dm-1", "md0"}));
  EXPECT_EQ(namesOf(partition->logicalVolumes().value_or(KVMediaSet{})), std::vector<std::string>{"md0"});
  EXPECT_EQ(otherDisk->logicalVolumes(), std::nullopt);
  // The child comes first and the logical volumes follow, although dm-1 would sort before sdb1.
  EXPECT_EQ(namesOf(disk->descendants()), (std::vector<std::string>{"sdb1", "dm-1", "md0"}));
  EXPECT_EQ(namesOf(disk->selfAndDescendants()), (std::vector<std::string>{"sdb", "sdb1", "dm-1", "md0"}));
}

// No backing store is set here, so equal group UUIDs are the only link: GROUP-1 joins sdc2 to dm-3
// and leaves out dm-4.
TEST_F(MediaTreeTest, CoreStorageMembersFindTheirGroupsVolumesByUUID) {
  auto member = make("sdc2", bit(26));
  auto lonelyMember = make("sdd2", bit(26));
  auto mine = make("dm-3", bit(27));
  auto theirs = make("dm-4", bit(27));
  member->setValueForUndefinedKey(platform::Value("GROUP-1"), "com.apple.corestorage.lvg.uuid");
  mine->setValueForUndefinedKey(platform::Value("GROUP-1"), "com.apple.corestorage.lvg.uuid");
  theirs->setValueForUndefinedKey(platform::Value("GROUP-2"), "com.apple.corestorage.lvg.uuid");

  EXPECT_EQ(namesOf(member->logicalVolumes().value_or(KVMediaSet{})), std::vector<std::string>{"dm-3"});
  EXPECT_EQ(lonelyMember->logicalVolumes(), std::nullopt) << "a member without a group UUID matches nothing";
}

// The link has to hold both ways: the store names its container, and the container's backing set
// must include the store. Only then do the container's children count as the store's volumes.
TEST_F(MediaTreeTest, AnAPFSStoreHasTheVolumesOfTheContainerItBacks) {
  auto store = make("sdd2", bit(32));
  auto container = make("disk5", bit(33));
  auto volume1 = make("disk5s1", bit(38));
  auto volume2 = make("disk5s2", bit(38));
  TreeLinks tree;
  tree.link(container, volume1);
  tree.link(container, volume2);
  store->setValueForUndefinedKey(platform::Value("disk5"), "e_APFSRefContainer_");

  container->setValueForUndefinedKey(KVMediaSet{make("sde2")}, "e_backingStore_");
  EXPECT_EQ(store->logicalVolumes(), std::nullopt) << "the container is backed by another store";

  container->setValueForUndefinedKey(KVMediaSet{store}, "e_backingStore_");
  EXPECT_EQ(namesOf(store->logicalVolumes().value_or(KVMediaSet{})), (std::vector<std::string>{"disk5s1", "disk5s2"}));

  // The container still lists the store as its backing, so the failed lookup of disk9 alone
  // accounts for the missing result.
  store->setValueForUndefinedKey(platform::Value("disk9"), "e_APFSRefContainer_");
  EXPECT_EQ(store->logicalVolumes(), std::nullopt) << "an unregistered container";
}

TEST_F(MediaTreeTest, WithoutProviderThereAreNoLogicalVolumes) {
  // Made without a provider, so there is nothing to search, and the query must return nullopt
  // instead of failing.
  auto media = KVMediaTesting::make("sdb");
  EXPECT_EQ(media->logicalVolumes(), std::nullopt);
}

}  // namespace
