// Persistent identifiers on media: which of a medium's and its disk's values they cover, the
// lookup by identifier, the refresh after a probe with its notices, and the proxy that stands in
// for a medium.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/medium/media.h"
#include "media/medium/media_attributes.h"
#include "media/medium/media_proxy.h"
#include "tests/media/media_fakes.h"

namespace {

using KVMediaAttributes::WholeDisk;
using State = KVMediaTesting::State;

class PersistentIDTest : public MediaControllerTest {
 protected:
  // A whole disk of 64 MiB and its partition of 32 MiB, as a loop image's registry describes them.
  void SetUp() override {
    disk_ = registered("qmdisk");
    partition_ = registered("qmdisk1");
    // The attribute, not the name, makes this medium a whole disk; the partition is left without
    // it.
    KVMediaTesting::setAttributes(*disk_, WholeDisk);
    // The disk gets no GUID and no serial number, so at first its identifier rests on its size and
    // registry name. Tests add the other values one at a time.
    KVMediaTesting::edit(*disk_, [](State& s) {
      s.e_size = 64 << 20;
      s.e_ioregName = "Disk Image Media";
    });
    KVMediaTesting::edit(*partition_, [](State& s) {
      s.e_size = 32 << 20;
      s.e_ioregName = "Linux Data";
      s.e_uuid = "0B1B2C3D-0000-4000-8000-0000000000A1";
    });
    // The partition's identifier also covers values of its disk, which it reaches through this
    // link.
    tree_.link(disk_, partition_);
  }

  std::shared_ptr<KVMedia> disk_, partition_;
  TreeLinks tree_;
};

TEST_F(PersistentIDTest, IdentifierIsFortyLowerCaseHexDigitsStoredAndStable) {
  const std::string first = partition_->generatePersistentID();
  EXPECT_EQ(first.size(), 40u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  // Generating also stores the result under the key that lookups compare.
  EXPECT_EQ(storedText(*partition_, KVMediaPersistentIDKey), first);
  EXPECT_EQ(partition_->generatePersistentID(), first);
  EXPECT_EQ(partition_->persistentID(), first);
}

// Each case changes one value after the first identifiers were taken, and says whether the
// disk's and the partition's identifiers must change.
struct InputCase {
  const char* name;
  std::function<void(KVMedia& disk, KVMedia& partition)> change;
  // A change to an input of the disk must change both identifiers, since the partition's covers
  // the disk's values; a change to the partition must leave the disk's alone.
  bool diskChanges;
  bool partitionChanges;
};

TEST_F(PersistentIDTest, IdentifiersCoverSizesGuidsAndTheDisksRegistryNameOnly) {
  const auto edit = [](KVMedia& m, std::function<void(State&)> f) { KVMediaTesting::edit(m, f); };
  const std::vector<InputCase> cases = {
      {"the partition's size", [&](KVMedia&, KVMedia& p) { edit(p, [](State& s) { s.e_size += 512; }); }, false, true},
      {"the disk's size", [&](KVMedia& d, KVMedia&) { edit(d, [](State& s) { s.e_size += 512; }); }, true, true},
      {"the partition GUID", [&](KVMedia&, KVMedia& p) { edit(p, [](State& s) { s.e_uuid = "0B1B2C3D-0000-4000-8000-0000000000A2"; }); },
       false, true},
      {"the disk GUID", [&](KVMedia& d, KVMedia&) { edit(d, [](State& s) { s.e_uuid = "5F000000-0000-4000-8000-000000000001"; }); },
       true, true},
      {"the disk's registry name", [&](KVMedia& d, KVMedia&) { edit(d, [](State& s) { s.e_ioregName = "Other Media"; }); },
       true, true},
      {"the partition's own registry name is not an input",
       [&](KVMedia&, KVMedia& p) { edit(p, [](State& s) { s.e_ioregName = "Renamed"; }); }, false, false},
      {"the disk's serial number", [&](KVMedia& d, KVMedia&) {
         d.setValueForUndefinedKey(KVMediaStoreValue(platform::Value("WD-1234")), KVMediaSerialNumberKey);
       }, true, true},
      {"a partition's serial number is not its identifier", [&](KVMedia&, KVMedia& p) {
         // The expected change of the partition's identifier comes from dropping the GUID here.
         // The serial number is checked inside the case, between the two calls that follow, and
         // must make no difference.
         edit(p, [](State& s) { s.e_uuid.reset(); });
         const std::string before = p.generatePersistentID();
         p.setValueForUndefinedKey(KVMediaStoreValue(platform::Value("SERIAL")), KVMediaSerialNumberKey);
         EXPECT_EQ(p.generatePersistentID(), before);
       }, false, true},
  };
  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pair for each case.
    SetUp();
    // Both identifiers are taken before the change. The calls after it must compute afresh:
    // returning the stored text would hide the change.
    const std::string disk = disk_->generatePersistentID();
    const std::string partition = partition_->generatePersistentID();
    c.change(*disk_, *partition_);
    EXPECT_EQ(disk_->generatePersistentID() != disk, c.diskChanges);
    EXPECT_EQ(partition_->generatePersistentID() != partition, c.partitionChanges);
  }
}

TEST_F(PersistentIDTest, WholeDiskTakesItsSerialNumberBeforeTheProbedIdentifier) {
  auto other = registered("qmdisk2");
  KVMediaTesting::setAttributes(*other, WholeDisk);
  EXPECT_NE(other->generatePersistentID(), disk_->generatePersistentID()) << "sizes differ";
  // With size and registry name now equal, the identifiers match although the BSD names differ, so
  // the BSD name is not an input.
  KVMediaTesting::edit(*other, [](State& s) {
    s.e_size = 64 << 20;
    s.e_ioregName = "Disk Image Media";
  });
  EXPECT_EQ(other->generatePersistentID(), disk_->generatePersistentID()) << "two blank disks of one size";

  disk_->setValueForUndefinedKey(KVMediaStoreValue(platform::Value("SERIAL-A")), KVMediaSerialNumberKey);
  other->setValueForUndefinedKey(KVMediaStoreValue(platform::Value("SERIAL-B")), KVMediaSerialNumberKey);
  EXPECT_NE(other->generatePersistentID(), disk_->generatePersistentID()) << "serial numbers differ in one character";
  // Only this disk has a probed identifier. Once its serial number equals the other disk's, the
  // two identifiers match again, which they could not do if the probed value still counted.
  KVMediaTesting::edit(*other, [](State& s) { s.e_probedAttributes = platform::Dictionary{{"genuuid", "GEN-2"}}; });
  other->setValueForUndefinedKey(KVMediaStoreValue(platform::Value("SERIAL-A")), KVMediaSerialNumberKey);
  EXPECT_EQ(other->generatePersistentID(), disk_->generatePersistentID()) << "the serial number hides the probe's";
}

TEST_F(PersistentIDTest, PartitionWithoutGuidUsesTheProbedIdentifier) {
  KVMediaTesting::edit(*partition_, [](State& s) { s.e_uuid.reset(); });
  // Taken after the GUID is gone and before the probe's value is set, so the difference below can
  // come only from "genuuid".
  const std::string bare = partition_->generatePersistentID();
  KVMediaTesting::edit(*partition_, [](State& s) { s.e_probedAttributes = platform::Dictionary{{"genuuid", "9C1D"}}; });
  EXPECT_NE(partition_->generatePersistentID(), bare);
}

TEST_F(PersistentIDTest, LookupComparesStoredIdentifiersOnly) {
  // persistentID() generates and stores the identifier when there is none yet, which makes the
  // partition findable.
  const std::string identifier = partition_->persistentID();
  EXPECT_EQ(KVMedia::mediaWithPersistentID(identifier), partition_);
  // The disk would generate this one, but has not stored it.
  KVMediaTesting::edit(*disk_, [](State& s) { s.e_values.erase(std::string(KVMediaPersistentIDKey)); });
  const std::string diskIdentifier = KVMediaTesting::make("unregistered")->generatePersistentID();
  EXPECT_EQ(KVMedia::mediaWithPersistentID(diskIdentifier), nullptr);
  EXPECT_EQ(KVMedia::mediaWithPersistentID("0000000000000000000000000000000000000000"), nullptr);
}

TEST_F(PersistentIDTest, ProbeDidFinishAnnouncesOnlyChildrenWhoseIdentifierChanged) {
  auto unchanged = registered("qmdisk2");
  auto neverAsked = registered("qmdisk3");
  tree_.link(disk_, unchanged);
  tree_.link(disk_, neverAsked);
  // The three children now differ: the partition has a stored identifier that is about to go
  // stale, the second child has one that stays right, and the third has none.
  partition_->persistentID();
  unchanged->persistentID();
  KVMediaTesting::edit(*partition_, [](State& s) { s.e_uuid = "0B1B2C3D-0000-4000-8000-0000000000FF"; });

  runMainLoop(0.1);  // the tree's own notices go first
  NotificationRecorder recorder;
  disk_->probeDidFinish();
  // Notices arrive through the main loop, so it has to run before the recorder is read.
  runMainLoop(0.5);

  EXPECT_EQ(recorder.summary(), std::vector<std::string>{"KVMediaNotificationProbed qmdisk1"});
  // The disk was never asked for an identifier, yet the probe's end stores one for it, without a
  // notice for the disk itself.
  EXPECT_TRUE(storedText(*disk_, KVMediaPersistentIDKey).has_value());
  EXPECT_FALSE(storedText(*neverAsked, KVMediaPersistentIDKey).has_value()) << "a child without one keeps none";
}

TEST_F(PersistentIDTest, ProxyStandsInForItsMedium) {
  KVMediaProxy proxy(partition_);
  // A separate object with the same BSD name, to tell equality by name from equality by pointer.
  auto sameName = KVMediaTesting::make("qmdisk1");
  EXPECT_TRUE(proxy.isEqual(partition_.get()));
  EXPECT_TRUE(proxy.isEqual(sameName.get())) << "media are equal by BSD name";
  EXPECT_FALSE(proxy.isEqual(disk_.get()));
  // The cast picks the overload that takes a medium; a bare nullptr could also mean a proxy.
  EXPECT_FALSE(proxy.isEqual(static_cast<const KVMedia*>(nullptr)));
  EXPECT_EQ(proxy.hash(), partition_->hash());
  EXPECT_EQ(proxy.description(), partition_->description());
  EXPECT_EQ(proxy->bsdName(), "qmdisk1");

  KVMediaProxy other(sameName);
  EXPECT_TRUE(proxy.isEqual(&other));
  // A value set through the proxy lands in the medium itself.
  proxy.setValueForKey(KVMediaStoreValue(platform::Value("x")), "clientKey");
  EXPECT_EQ(storedText(*partition_, "clientKey"), "x");

  // After the switch the proxy answers for the disk, while the other proxy still stands for a
  // medium named qmdisk1, so they are no longer equal.
  proxy.setProxiedObject(disk_);
  EXPECT_EQ(proxy->bsdName(), "qmdisk");
  EXPECT_FALSE(proxy.isEqual(&other));
  proxy.setProxiedObject(nullptr);
  EXPECT_FALSE(proxy.isEqual(&proxy)) << "an empty proxy equals nothing";
  // The partition still holds "x" under this key, but an empty proxy has no medium to ask and
  // returns nothing.
  EXPECT_EQ(proxy.valueForKey("clientKey"), std::nullopt);
}

}  // namespace
