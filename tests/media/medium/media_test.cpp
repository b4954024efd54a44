// The media object: creation from registry properties, identity, the attribute word and the
// accessors built on it, the key-value store and the attached object.
#include "media/medium/media.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/medium/media_attributes.h"
#include "tests/media/media_fakes.h"
#include "tests/support/record_capture.h"
#include "tests/support/test_name.h"

namespace {

using KVMediaAttributes::bit;

// The whole attribute word is compared, so one stray bit fails the test. "Whole" is false and
// "Writable" is absent here, which leaves bits 4 and 2 clear.
TEST(MediaCreation, TakesNameAndPropertiesAndDerivesItsAttributesFromThem) {
  auto provider = std::make_shared<FakeProvider>();
  platform::Dictionary properties{{"BSD Name", "sdb1"}, {"Size", int64_t{1} << 30}, {"Whole", false}};
  auto media = KVMedia::initWithIORegProperties(properties, provider);

  EXPECT_EQ(media->bsdName(), "sdb1");
  // Handled through the disk service; without any content, nothing to mount on it yet.
  EXPECT_EQ(KVMediaTesting::attributes(*media), bit(0) | bit(11) | bit(63));
  // The size goes in as a signed 64-bit number and comes back unsigned: 1 << 30 is 1073741824
  // bytes.
  EXPECT_EQ(media->size(), uint64_t{1} << 30);
  EXPECT_TRUE(media->usesDiskArb());
  EXPECT_EQ(media->fsType(), 0x7fff);
  EXPECT_EQ(media->volumeFormatName(), "Unknown");
  EXPECT_EQ(media->provider(), provider);
  EXPECT_EQ(KVMediaTesting::registryProperties(*media), properties);
  EXPECT_EQ(media->children(), std::nullopt);
  EXPECT_EQ(media->parent(), nullptr);
  EXPECT_FALSE(media->isMounted());
  EXPECT_EQ(media->mountPoint(), std::nullopt);
  EXPECT_EQ(media->mountURL().get(), nullptr);
}

TEST(MediaCreation, WithoutNameHasNoDevicePaths) {
  // Without "BSD Name" the name is an empty string, not a null, and both paths are nullopt rather
  // than a bare "/dev/". Callers have to test the optional before they open a path.
  auto media = KVMedia::initWithIORegProperties({{"Size", 512}}, {});
  EXPECT_EQ(media->bsdName(), "");
  EXPECT_EQ(media->devicePath(), std::nullopt);
  EXPECT_EQ(media->rawDevicePath(), std::nullopt);
}

TEST(MediaCreation, ProviderIsHeldWeakly) {
  auto provider = std::make_shared<FakeProvider>();
  auto media = KVMediaTesting::make("sdb", provider);
  // The test holds the sole strong reference, so this destroys the provider. If the medium owned
  // it as well, provider() would still return it here.
  provider.reset();
  EXPECT_EQ(media->provider(), nullptr);
}

TEST(MediaCreation, AMediumThatGoesRecordsItsNameAndItselfAsTexts) {
  // The capture has to exist before the medium goes, because the record under test is written
  // while the medium is being destroyed.
  qmtest::RecordCapture records;
  std::string description;
  {
    // The inner scope drops the last reference at its closing brace. The description holds the
    // medium's address, so it is saved while the medium still lives.
    auto media = KVMediaTesting::make("sdb1");
    description = media->description();
  }
  // The record names the medium for "%p" too, by its description: read the raw record, since
  // a reader takes "%p" for an address.
  const std::string bytes = records.bytes();
  EXPECT_NE(bytes.find(std::string("Media <%@, %p> dealloc") + '\0'), std::string::npos);
  // The added '\0' makes the search match a complete terminated string. The description also
  // contains "sdb1", but a space follows it there, so it cannot satisfy this check in place of the
  // name.
  EXPECT_NE(bytes.find(std::string("sdb1") + '\0'), std::string::npos);
  EXPECT_NE(bytes.find(description + '\0'), std::string::npos);
}

TEST(MediaDevicePaths, AreTheKernelNodeForBothForms) {
  for (const char* name : {"sdb", "sdb1", "loop3p2", "nvme0n1p2", "mmcblk0p1"}) {
    auto media = KVMediaTesting::make(name);
    EXPECT_EQ(media->devicePath(), std::string("/dev/") + name);
    // The raw path equals the block path, with no separate prefix for the raw form. The names
    // include disks that end in a digit, whose partitions take a "p" before their number.
    EXPECT_EQ(media->rawDevicePath(), std::string("/dev/") + name);
  }
}

TEST(MediaIdentity, EqualityAndHashFollowTheName) {
  auto a = KVMediaTesting::make("sdb2");
  auto sameName = KVMediaTesting::make("sdb2");
  auto other = KVMediaTesting::make("sdb10");
  // Two media without names have the same empty name, yet they must not be equal: a nameless
  // medium equals itself alone. Otherwise unrelated nameless media would collapse into one element
  // of a set.
  auto nameless = KVMedia::initWithIORegProperties({}, {});
  auto nameless2 = KVMedia::initWithIORegProperties({}, {});

  EXPECT_TRUE(a->isEqual(a.get()));
  EXPECT_TRUE(a->isEqual(sameName.get()));
  EXPECT_EQ(a->hash(), sameName->hash());
  // The std::hash specialisation has to agree with hash(), and equal names have to hash alike, or
  // hashed containers would miss a medium they hold.
  EXPECT_EQ(std::hash<KVMedia>()(*a), a->hash());
  EXPECT_FALSE(a->isEqual(other.get()));
  EXPECT_FALSE(a->isEqual(nullptr));
  EXPECT_TRUE(nameless->isEqual(nameless.get()));
  EXPECT_FALSE(nameless->isEqual(nameless2.get()));
}

TEST(MediaIdentity, CompareCountsDigitRuns) {
  auto disk2s2 = KVMediaTesting::make("disk2s2");
  auto disk2s10 = KVMediaTesting::make("disk2s10");
  // The shared prefix "disk2s" is passed over and then 2 is compared with 10 as a number. A
  // comparison by characters would put "disk2s10" first, since '1' sorts before '2'.
  EXPECT_EQ(disk2s2->compare(*disk2s10), std::weak_ordering::less);
  EXPECT_EQ(disk2s10->compare(*disk2s2), std::weak_ordering::greater);
  EXPECT_EQ(disk2s2->compare(*disk2s2), std::weak_ordering::equivalent);
  // Both temporary pointers live until the full expression ends, so the references taken from them
  // stay valid during the comparison.
  EXPECT_EQ(KVMediaTesting::make("sdb2")->compare(*KVMediaTesting::make("sdb10")), std::weak_ordering::less);
}

TEST(MediaIdentity, DescriptionShowsNameWritabilityAndAddress) {
  auto media = KVMediaTesting::make("sdc1");
  char address[32];
  // The address is formatted with the same "%p" conversion, so the expected text follows whatever
  // form the C library gives to pointers.
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(media.get()));
  EXPECT_EQ(media->description(), std::string("<sdc1 (r), ") + address + ">");
  // A fresh medium has no bit 2 and shows (r). Setting that bit is enough to turn it into (w), and
  // the rest of the text stays the same.
  KVMediaTesting::setAttributes(*media, bit(2));
  EXPECT_EQ(media->description(), std::string("<sdc1 (w), ") + address + ">");
}

// One predicate of the attribute word: it is true when any bit of `bits` is set (each is tried
// alone) and false when every other bit is set.
struct PredicateCase {
  const char* name;
  // A pointer to member lets one test body serve all the predicates; it is called as
  // ((*media).*c.predicate)().
  bool (KVMedia::*predicate)() const;
  std::vector<unsigned> bits;
};

class MediaAttributePredicate : public ::testing::TestWithParam<PredicateCase> {};

TEST_P(MediaAttributePredicate, FollowsItsBitsAlone) {
  const PredicateCase& c = GetParam();
  auto media = KVMediaTesting::make("sdb1");
  // Collects the predicate's bits while the loop tries them singly. For isOptical, bits 6 and 7
  // give 0xC0, and the complement of that is the word for the negative check.
  uint64_t mine = 0;
  for (unsigned b : c.bits) {
    mine |= bit(b);
    // The third argument names bits to clear and the second bits to set. Clearing all 64 first
    // replaces the whole word, so no bit is left over from the previous round.
    KVMediaTesting::setAttributes(*media, bit(b), ~uint64_t{0});
    EXPECT_TRUE(((*media).*c.predicate)()) << "bit " << b;
  }
  KVMediaTesting::setAttributes(*media, ~mine, ~uint64_t{0});
  EXPECT_FALSE(((*media).*c.predicate)()) << "every other bit";
  KVMediaTesting::setAttributes(*media, 0, ~uint64_t{0});
  EXPECT_FALSE(((*media).*c.predicate)()) << "no bit";
}

// Some predicates share a bit, such as isDrobo and hasSparseBackingStore on 23, so they cannot be
// told apart by the word. canMount has its own test because its bit works the other way round, and
// isWritable because it depends on the mount state.
INSTANTIATE_TEST_SUITE_P(
    Bits, MediaAttributePredicate,
    ::testing::Values(PredicateCase{"usesDiskArb", &KVMedia::usesDiskArb, {0}},
                      PredicateCase{"isMounted", &KVMedia::isMounted, {1}},
                      PredicateCase{"isMediaWritable", &KVMedia::isMediaWritable, {2}},
                      PredicateCase{"isEjectable", &KVMedia::isEjectable, {3}},
                      PredicateCase{"isWholeDisk", &KVMedia::isWholeDisk, {4}},
                      PredicateCase{"isLeafDisk", &KVMedia::isLeafDisk, {5}},
                      PredicateCase{"isOptical", &KVMedia::isOptical, {6, 7}},
                      PredicateCase{"hasPermissions", &KVMedia::hasPermissions, {12}},
                      PredicateCase{"isSolidState", &KVMedia::isSolidState, {17}},
                      PredicateCase{"hasSparseBackingStore", &KVMedia::hasSparseBackingStore, {23}},
                      PredicateCase{"isDrobo", &KVMedia::isDrobo, {23}},
                      PredicateCase{"isCoreStorageMember", &KVMedia::isCoreStorageMember, {26}},
                      PredicateCase{"isEncrypted", &KVMedia::isEncrypted, {30}},
                      PredicateCase{"isFileVault2Volume", &KVMedia::isFileVault2Volume, {30}},
                      PredicateCase{"isCaseSensitive", &KVMedia::isCaseSensitive, {31}},
                      PredicateCase{"APFSMember", &KVMedia::APFSMember, {32}},
                      PredicateCase{"APFSReferenceContainer", &KVMedia::APFSReferenceContainer, {33}},
                      PredicateCase{"restrictedDevice", &KVMedia::restrictedDevice, {34}},
                      PredicateCase{"isLogicalVolume", &KVMedia::isLogicalVolume, {19, 27, 38}},
                      PredicateCase{"logicalDevice", &KVMedia::logicalDevice, {19, 27, 33, 38}},
                      PredicateCase{"volumesUseSharedStoragePool", &KVMedia::volumesUseSharedStoragePool, {33, 38}}),
    [](const auto& info) { return qmtest::test_name_of(info.param.name); });

TEST(MediaAttributes, MasksHaveTheirDocumentedValues) {
  // Bits 19, 27 and 38 are 0x80000, 0x8000000 and 0x4000000000, which add up to this mask. The
  // device mask adds bit 33, 0x200000000. The shared pool mask is bits 33 and 38, and the roles
  // mask is bits 35 to 37.
  EXPECT_EQ(KVMediaAttributes::LogicalVolumeMask, 0x4008080000u);
  EXPECT_EQ(KVMediaAttributes::LogicalDeviceMask, 0x4208080000u);
  EXPECT_EQ(KVMediaAttributes::SharedStoragePoolMask, 0x4200000000u);
  EXPECT_EQ(KVMediaAttributes::APFSRolesMask, 0x3800000000u);
}

TEST(MediaAttributes, CanMountUnlessBit11) {
  auto media = KVMediaTesting::make("sdb1");
  // With all the other bits set the medium can still be mounted, so bit 11 alone decides.
  KVMediaTesting::setAttributes(*media, ~bit(11), ~uint64_t{0});
  EXPECT_TRUE(media->canMount());
  KVMediaTesting::setAttributes(*media, bit(11), ~uint64_t{0});
  EXPECT_FALSE(media->canMount());
}

TEST(MediaAttributes, APFSRolesShiftDownToBitsTwoToFour) {
  struct Case {
    std::vector<unsigned> bits;
    uint32_t roles;
  };
  // The roles move down by 33 places: bit 35 becomes bit 2, or 4, and bits 35 and 37 together give
  // 4 + 16 = 20. The last case sets the neighbours 34 and 38, which must be masked out.
  for (const Case& c : std::vector<Case>{{{}, 0}, {{35}, 4}, {{36}, 8}, {{37}, 16}, {{35, 37}, 20}, {{34, 38, 63}, 0}}) {
    auto media = KVMediaTesting::make("sdb1");
    uint64_t bits = 0;
    for (unsigned b : c.bits) bits |= bit(b);
    KVMediaTesting::setAttributes(*media, bits, ~uint64_t{0});
    EXPECT_EQ(media->APFSRoles(), c.roles) << bits;
  }
}

TEST(MediaAttributes, VolumeCapabilityPredicates) {
  struct Case {
    const char* name;
    bool (KVMedia::*predicate)() const;
    uint32_t capability;
  };
  // These predicates read the capability word e_volCaps. isCaseSensitive also appears in the table
  // of attribute bits with bit 31, so either source is enough to make it true.
  const Case cases[] = {{"hasJournal", &KVMedia::hasJournal, 0x8},
                        {"isJournaled", &KVMedia::isJournaled, 0x10},
                        {"hasSparseFiles", &KVMedia::hasSparseFiles, 0x40},
                        {"isCaseSensitive", &KVMedia::isCaseSensitive, 0x100},
                        {"isCasePreserving", &KVMedia::isCasePreserving, 0x200}};
  for (const Case& c : cases) {
    auto media = KVMediaTesting::make("sdb1");
    // All the other capabilities are set first, to show that none of them makes the predicate
    // true; then its own is set alone.
    KVMediaTesting::edit(*media, [&](KVMediaTesting::State& s) { s.e_volCaps = ~c.capability; });
    EXPECT_FALSE(((*media).*c.predicate)()) << c.name;
    KVMediaTesting::edit(*media, [&](KVMediaTesting::State& s) { s.e_volCaps = c.capability; });
    EXPECT_TRUE(((*media).*c.predicate)()) << c.name;
  }
}

TEST(MediaAttributes, WritableFollowsTheVolumeWhileMounted) {
  auto media = KVMediaTesting::make("sdb1");
  // The steps build on one another. The word goes from bit 2, to bits 1 and 2, to bits 1, 2 and
  // 16, because a call without the third argument keeps what was set before.
  KVMediaTesting::setAttributes(*media, bit(2), ~uint64_t{0});  // writable disk, unmounted
  EXPECT_TRUE(media->isWritable());
  KVMediaTesting::setAttributes(*media, bit(1));  // mounted read-only
  EXPECT_FALSE(media->isWritable());
  KVMediaTesting::setAttributes(*media, bit(16));  // the volume takes writes
  EXPECT_TRUE(media->isWritable());
  // Bit 16 stays set while bits 1 and 2 are cleared. What was known of the volume must not count
  // once it is unmounted; the disk's own bit 2 decides again.
  KVMediaTesting::setAttributes(*media, bit(16), bit(1) | bit(2));  // unmounted, read-only disk
  EXPECT_FALSE(media->isWritable());
}

TEST(MediaSizes, BlockSizeSwitchesWithTheMountState) {
  auto media = KVMediaTesting::make("sdb1");
  KVMediaTesting::edit(*media, [](KVMediaTesting::State& s) {
    // Both sizes are stored once and left alone, so the changes below come from bit 1, the mount
    // state.
    s.e_devBlockSize = 512;
    s.e_fsBlockSize = 4096;
  });
  EXPECT_EQ(media->blockSize(), 512u);
  KVMediaTesting::setAttributes(*media, bit(1));
  EXPECT_EQ(media->blockSize(), 4096u);
  KVMediaTesting::setAttributes(*media, 0, bit(1));
  EXPECT_EQ(media->blockSize(), 512u);
}

TEST(MediaSizes, BlockCountFallsBackOnDeviceBlocks) {
  struct Case {
    uint64_t blockCount, size;
    uint32_t devBlockSize;
    uint64_t expected;
  };
  // 1000000 / 512 is 1953.125, and the partial block is dropped. A device block size of 0 gives 0
  // instead of a division by zero, and a stored count of 7 wins over the computed one.
  for (const Case& c : {Case{0, 1000000, 512, 1953}, Case{0, 1000000, 0, 0}, Case{7, 1000000, 512, 7}}) {
    auto media = KVMediaTesting::make("sdb1");
    KVMediaTesting::edit(*media, [&](KVMediaTesting::State& s) {
      s.e_blockCount = c.blockCount;
      s.e_size = c.size;
      s.e_devBlockSize = c.devBlockSize;
    });
    EXPECT_EQ(media->blockCount(), c.expected);
  }
}

TEST(MediaTransport, SplitsTheWordAndNamesTheBus) {
  auto media = KVMediaTesting::make("sdb");
  // One word carries both parts: the type in the low bits and the bus above them. 0x802 splits
  // into 2 and 0x800, and 0x2004 below into 4 and 0x2000.
  KVMediaTesting::setTransport(*media, 0x800 | 2);
  EXPECT_EQ(media->transportType(), 2u);
  EXPECT_EQ(media->transportBus(), 0x800u);
  EXPECT_EQ(media->transportName(), "USB");
  KVMediaTesting::setTransport(*media, 0x2004);
  EXPECT_EQ(media->transportType(), 4u);
  EXPECT_EQ(media->transportName(), "Disk Image");
  KVMediaTesting::setOpticalType(*media, 11);
  EXPECT_EQ(media->opticalMediaType(), 11u);
}

TEST(MediaMountPoint, URLIsTheMountPointAsAFolder) {
  auto media = KVMediaTesting::make("sdb1");
  KVMediaTesting::edit(*media, [](KVMediaTesting::State& s) { s.e_where = "/media/Backup Disk"; });
  auto url = media->mountURL();
  ASSERT_NE(url.get(), nullptr);
  // The space in the path comes back as it was, not percent-encoded. The URL counts as a directory
  // although the mount point has no trailing slash.
  EXPECT_EQ(url->path_bytes(), "/media/Backup Disk");
  EXPECT_TRUE(url->is_directory());
}

TEST(MediaStore, SetsReadsAndRemovesValues) {
  auto media = KVMediaTesting::make("sdb1");
  EXPECT_EQ(media->valueForUndefinedKey("kvSupressGUI"), std::nullopt);

  media->setValueForUndefinedKey(platform::Value(true), "kvSupressGUI");
  auto stored = media->valueForUndefinedKey("kvSupressGUI");
  ASSERT_TRUE(stored);
  // The stored alternative is either a plain value or a set of media; std::get throws if it is not
  // the one asked for.
  EXPECT_EQ(std::get<platform::Value>(*stored), platform::Value(true));

  media->setValueForUndefinedKey(platform::Value("abc"), "kvSupressGUI");
  EXPECT_EQ(std::get<platform::Value>(*media->valueForUndefinedKey("kvSupressGUI")), platform::Value("abc"));

  // nullopt removes the entry, so a later read is the same as for a key that was never set.
  media->setValueForUndefinedKey(std::nullopt, "kvSupressGUI");
  EXPECT_EQ(media->valueForUndefinedKey("kvSupressGUI"), std::nullopt);
  media->setValueForUndefinedKey(std::nullopt, "never-set");  // removing an absent key is harmless
}

TEST(MediaStore, HoldsSetsOfMediaWithoutKeepingTheReplacedOnesAlive) {
  auto media = KVMediaTesting::make("disk4");
  auto store = KVMediaTesting::make("sdb2");
  std::weak_ptr<KVMedia> watch = store;
  media->setValueForUndefinedKey(KVMediaSet{store}, "e_backingStore_");
  // From here the stored set holds the sole strong reference, which the weak pointer observes
  // without adding to it.
  store.reset();
  EXPECT_FALSE(watch.expired());
  // An empty set is a value of its own and replaces the old one; the replaced set must let go of
  // its media at once.
  media->setValueForUndefinedKey(KVMediaSet{}, "e_backingStore_");
  EXPECT_TRUE(watch.expired());
}

TEST(MediaStore, InternalStateIsACopyNotTheLiveStore) {
  auto media = KVMediaTesting::make("sdb1");
  media->setValueForUndefinedKey(platform::Value("one"), "a");
  KVMediaStore snapshot = media->internalState();

  media->setValueForUndefinedKey(platform::Value("two"), "a");
  media->setValueForUndefinedKey(platform::Value("new"), "b");
  // The snapshot has neither the new value of "a" nor the key "b", and clearing it below leaves
  // both entries in the medium.
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(std::get<platform::Value>(snapshot.at("a")), platform::Value("one"));

  snapshot.clear();
  EXPECT_EQ(media->internalState().size(), 2u);
}

TEST(MediaRepresentedObject, KeepsTheObjectUntilReplaced) {
  auto media = KVMediaTesting::make("sdb1");
  auto first = std::make_shared<int>(1);
  std::weak_ptr<int> watch = first;
  media->setRepresentedObject(first);
  first.reset();
  // The object is held without its type, so the caller has to cast back to the type it put in.
  EXPECT_EQ(*std::static_pointer_cast<int>(media->representedObject()), 1);
  media->setRepresentedObject(std::make_shared<int>(2));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(*std::static_pointer_cast<int>(media->representedObject()), 2);
}

}  // namespace
