// A medium's registry properties and mount state: what the content and the flags say, RAID sets
// and logical volumes, properties that come again, the mount record and its notices, and the
// placeholder that knows only a name.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/medium/media.h"
#include "media/medium/media_attributes.h"
#include "platform/sys/volume_statistics.h"
#include "tests/media/media_fakes.h"
#include "tests/support/canned_block_prober.h"
#include "tests/support/temp_dir.h"
#include "tests/support/record_capture.h"

namespace {

using KVMediaAttributes::bit;
using platform::Dictionary;
using platform::Value;

// The bit positions are written out here instead of being taken from the header's names, so a bit
// that moves makes these tests fail.
constexpr uint64_t noFileSystem = bit(11), noContent = bit(63), csMember = bit(26), poolStore = bit(32),
                   poolContainer = bit(33), restricted = bit(34), poolVolume = bit(38), raidMember = bit(18),
                   softRAID = bit(28);
// The bits that follow from the content. Comparisons go through this mask, so an unrelated bit,
// such as the one for writability, cannot disturb them.
constexpr uint64_t contentBits =
    noFileSystem | noContent | csMember | poolStore | poolContainer | restricted | poolVolume | raidMember | softRAID;

TEST(MediaProperties, TheContentSaysWhetherThereIsAFileSystemAndWhatTheMediumBelongsTo) {
  struct Case {
    const char* content;
    const char* hint;
    // The type the medium has before the properties arrive. It decides the case without content
    // and hint: with Unknown the medium also gets noFileSystem, with Ext3 it gets only noContent
    // and can be mounted.
    int32_t fsTypeBefore;
    uint64_t bits;
    int32_t fsType;
  };
  const int32_t unknown = KVMediaFSType::Unknown;
  const Case cases[] = {
      {"Apple_HFS", "", unknown, 0, unknown},
      {"Apple_partition_map", "", unknown, noFileSystem, unknown},
      {"GUID_partition_scheme", "", unknown, noFileSystem, unknown},
      {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "", unknown, noFileSystem, unknown},
      {"Apple_Boot", "", unknown, noFileSystem, unknown},
      {"CD_DA", "", unknown, noFileSystem, unknown},
      // Nothing said at all: nothing to mount, unless a file system is known already.
      {"", "", unknown, noContent | noFileSystem, unknown},
      {"", "", KVMediaFSType::Ext3, noContent, KVMediaFSType::Ext3},
      // A hint counts for the type set and "partition" only.
      {"", "Linux_partition", unknown, noFileSystem, unknown},
      {"", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", unknown, noFileSystem, unknown},
      {"", "Apple_Driver43", unknown, 0, unknown},
      {"", "53746F72-6167-11AA-AA11-00306543ECAC", unknown, noFileSystem | csMember, unknown},
      // Members of logical volume groups, volume pools and RAID sets.
      {"53746F72-6167-11AA-AA11-00306543ECAC", "", unknown, noFileSystem | csMember, unknown},
      {"7C3457EF-0000-11AA-AA11-00306543ECAC", "", unknown, noFileSystem | poolStore, unknown},
      {"EF57347C-0000-11AA-AA11-00306543ECAC", "", unknown, noFileSystem | poolContainer, unknown},
      {"52414944-0000-11AA-AA11-00306543ECAC", "", unknown, noFileSystem | raidMember, unknown},
      {"Apple_RAID", "", unknown, noFileSystem | raidMember, unknown},
      {"FA709C7E-65B1-4593-BFD5-E71D61DE9B02", "", unknown, noFileSystem | raidMember | softRAID, unknown},
      {"B6FA30DA-92D2-4A9A-96F1-871EC6486200", "", unknown, noFileSystem | softRAID, unknown},
      // A pool's volume is never probed, and its file system is known.
      {"41504653-0000-11AA-AA11-00306543ECAC", "", unknown, restricted | poolVolume, KVMediaFSType::APFS},
  };
  for (const Case& c : cases) {
    auto media = KVMediaTesting::make("sdb1");
    KVMediaTesting::edit(*media, [&](KVMediaTesting::State& s) { s.e_fsType = c.fsTypeBefore; });
    media->updateProperties({{"BSD Name", "sdb1"}, {"Content", c.content}, {"Content Hint", c.hint}});
    SCOPED_TRACE(std::string(c.content) + " / " + c.hint);
    EXPECT_EQ(KVMediaTesting::attributes(*media) & contentBits, c.bits) << std::hex << KVMediaTesting::attributes(*media);
    EXPECT_EQ(media->fsType(), c.fsType);
    // Only the noFileSystem bit decides here. The pool's volume is restricted, which keeps it from
    // being probed, yet canMount() is true for it.
    EXPECT_EQ(media->canMount(), (c.bits & noFileSystem) == 0);
  }
}

// An update has to take back what the content before it set. The pool volume's restricted bit and
// APFS type go when the second content arrives, and csMember goes with the third; a restricted bit
// left behind would have the medium's later probes ignored.
TEST(MediaProperties, AContentThatChangesTakesItsBitsAlong) {
  auto media = KVMediaTesting::make("sdb1");
  media->updateProperties({{"BSD Name", "sdb1"}, {"Content", "41504653-0000-11AA-AA11-00306543ECAC"}});
  ASSERT_TRUE(media->restrictedDevice());
  media->updateProperties({{"BSD Name", "sdb1"}, {"Content", "53746F72-6167-11AA-AA11-00306543ECAC"}});
  EXPECT_EQ(media->fsType(), KVMediaFSType::Unknown);
  EXPECT_EQ(KVMediaTesting::attributes(*media) & contentBits, noFileSystem | csMember);
  media->updateProperties({{"BSD Name", "sdb1"}, {"Content", "Apple_partition_map"}});
  EXPECT_EQ(KVMediaTesting::attributes(*media) & contentBits, noFileSystem);
}

TEST(MediaProperties, FlagsSizesAndIdentifiers) {
  auto media = KVMediaTesting::make("sdb");
  media->updateProperties({{"BSD Name", "sdb"},
                           {"Size", int64_t{64} << 30},
                           {"Preferred Block Size", 4096},
                           {"Ejectable", true},
                           {"Writable", true},
                           {"Whole", true},
                           {"Leaf", false},
                           {"Encrypted", true},
                           {"CaseSensitive", true},
                           {"Content", "GUID_partition_scheme"},
                           {"UUID", "5F0C1A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B"},
                           {"Role", platform::Array{Value("Recovery"), Value("VM"), Value(7)}}});
  EXPECT_EQ(media->size(), uint64_t{64} << 30);
  EXPECT_EQ(media->blockSize(), 4096u);
  // 2^36 bytes in blocks of 4096 bytes give 2^24 = 16777216 blocks. The left operand is 64 bits
  // wide, since 64 << 30 does not fit a 32-bit int.
  EXPECT_EQ(media->blockCount(), (uint64_t{64} << 30) / 4096);
  EXPECT_TRUE(media->isEjectable());
  EXPECT_TRUE(media->isMediaWritable());
  EXPECT_TRUE(media->isWholeDisk());
  EXPECT_FALSE(media->isLeafDisk());
  EXPECT_TRUE(media->isEncrypted());
  EXPECT_TRUE(media->isCaseSensitive());
  // The two role names add up to 24; the number 7 in the list is no name and is passed over
  // instead of spoiling the rest.
  EXPECT_EQ(media->APFSRoles(), 8u | 16u);
  EXPECT_EQ(media->opticalMediaType(), KVMediaOpticalTypeNone);

  // Missing properties read as nothing: no size, read-only, not a disk of its own.
  media->updateProperties({{"BSD Name", "sdb"}, {"Content", "Apple_HFS"}});
  // The second dictionary replaces the first as a whole: what it lacks falls back to nothing and
  // is not carried over. With neither size nor block size given, the block count has to come out
  // as 0.
  EXPECT_EQ(media->size(), 0u);
  EXPECT_EQ(media->blockCount(), 0u);
  EXPECT_FALSE(media->isMediaWritable());
  EXPECT_FALSE(media->isEjectable());
  EXPECT_FALSE(media->isWholeDisk());
  EXPECT_FALSE(media->isEncrypted());
  EXPECT_FALSE(media->isCaseSensitive());
  EXPECT_EQ(media->APFSRoles(), 0u);
}

TEST(MediaProperties, RAIDSetsAndLogicalVolumesKeepTheirIdentifiers) {
  auto media = KVMediaTesting::make("md0");
  // The registry of this system marks an array with a boolean.
  media->updateProperties({{"BSD Name", "md0"}, {"RAID", true}, {"UUID", "11111111-2222-4333-8444-555555555555"}});
  // A boolean true makes the medium a logical device and files its UUID as the set's identifier,
  // but says nothing of software RAID, so that bit stays clear.
  EXPECT_TRUE(media->logicalDevice());
  EXPECT_EQ(storedText(*media, KVMediaRAIDUUIDKey), "11111111-2222-4333-8444-555555555555");
  EXPECT_FALSE(KVMediaTesting::attributes(*media) & softRAID);

  media->updateProperties({{"BSD Name", "md0"}, {"RAID", 2}, {"SoftRAID Volume ID", "x"}});
  EXPECT_TRUE(KVMediaTesting::attributes(*media) & softRAID);
  EXPECT_TRUE(KVMediaTesting::attributes(*media) & bit(19));

  auto volume = KVMediaTesting::make("dm-0");
  // A logical volume keeps its own UUID under the key that RAID sets use, and the UUID of its
  // group under a separate key. Code that reads KVMediaRAIDUUIDKey has to look at the bits to tell
  // the two apart.
  volume->updateProperties({{"BSD Name", "dm-0"},
                            {"CoreStorage", true},
                            {"UUID", "AAAAAAAA-2222-4333-8444-555555555555"},
                            {"CoreStorage LVG UUID", "BBBBBBBB-2222-4333-8444-555555555555"}});
  EXPECT_TRUE(KVMediaTesting::attributes(*volume) & bit(27));
  EXPECT_EQ(storedText(*volume, KVMediaRAIDUUIDKey), "AAAAAAAA-2222-4333-8444-555555555555");
  EXPECT_EQ(storedText(*volume, KVMediaCoreStorageGroupUUIDKey), "BBBBBBBB-2222-4333-8444-555555555555");

  // Neither any more: the set's identifier goes; a logical volume stays one.
  for (const auto& m : {media, volume}) {
    // RAID 0 counts as no set, and the dictionary has no UUID, so the identifier is removed and
    // not left from the update before. Bit 27 of the logical volume survives, although the
    // CoreStorage key is missing now.
    m->updateProperties({{"BSD Name", m->bsdName()}, {"RAID", 0}});
    EXPECT_FALSE(KVMediaTesting::attributes(*m) & bit(19)) << m->bsdName();
    EXPECT_EQ(storedText(*m, KVMediaRAIDUUIDKey), std::nullopt) << m->bsdName();
  }
  EXPECT_TRUE(KVMediaTesting::attributes(*volume) & bit(27));
}

TEST(MediaProperties, TheSamePropertiesAgainChangeNothingButDropTheSMARTService) {
  const Dictionary properties{{"BSD Name", "sdb"}, {"Whole", true}, {"Writable", true}, {"Content", "Apple_HFS"}};
  auto media = KVMedia::initWithIORegProperties(properties, {});
  auto service = std::make_shared<const platform::iokit::RegistryEntry>(
      platform::iokit::EntryKind::device, platform::iokit::class_storage_device, "device", "", Dictionary{}, nullptr);
  media->setSMARTService(service);
  // Something else changed the writable bit since: an equal dictionary does not undo it.
  KVMediaTesting::setAttributes(*media, 0, bit(2));
  media->updateProperties(Dictionary(properties));
  // Clearing the bit directly makes a skipped update visible: the dictionary still says Writable,
  // so reading it again would have set the bit. It stays clear because the dictionary equals the
  // stored one, even though it is a copy.
  EXPECT_FALSE(media->isMediaWritable());
  // The SMART service is dropped even when the rest of the update is skipped, so it has to be set
  // again after an update.
  EXPECT_EQ(media->SMARTService(), nullptr);

  media->setSMARTService(service);
  // This dictionary lacks the content and so differs from the stored one: now the properties are
  // read in full and Writable comes back.
  media->updateProperties({{"BSD Name", "sdb"}, {"Whole", true}, {"Writable", true}});
  EXPECT_TRUE(media->isMediaWritable());
  EXPECT_EQ(media->SMARTService(), nullptr);
}

TEST(MediaPlaceholder, KnowsOnlyItsName) {
  auto provider = std::make_shared<FakeProvider>();
  auto media = KVMedia::initWithDeviceName("sdb3", provider);
  EXPECT_EQ(media->bsdName(), "sdb3");
  EXPECT_EQ(KVMediaTesting::registryProperties(*media), (Dictionary{{"BSD Name", "sdb3"}}));
  EXPECT_EQ(KVMediaTesting::attributes(*media), 0u);
  EXPECT_FALSE(media->usesDiskArb());
  EXPECT_EQ(media->fsType(), 0);
  EXPECT_EQ(media->size(), 0u);
  EXPECT_EQ(media->provider(), provider);
  EXPECT_TRUE(media->internalState().empty());
}

// A mount record of a volume.
KVMediaMountRecord record(const std::string& kind, const std::string& where, bool readOnly = false,
                          bool ignoresOwnership = false) {
  KVMediaMountRecord r;
  r.kind = kind;
  r.mount_point = where;
  r.read_only = readOnly;
  r.ignores_ownership = ignoresOwnership;
  // Free blocks exceed available ones, 700 against 600, so that mixing up the two would show. The
  // volume's size follows as 4096 * 1000 = 4096000 bytes.
  r.block_size = 4096;
  r.total_blocks = 1000;
  r.available_blocks = 600;
  r.free_blocks = 700;
  return r;
}

class MediaMountState : public MediaControllerTest {
 protected:
  // The records are the test's own: the mount refresh reads no volume of this machine through
  // them (an empty mount table has none).
  // Devices are the test's own too: only "/dev/sde1" has a node, with a labelled volume.
  MediaMountState() {
    qmtest::write_file(mountinfo_, "");
    prober_->set("/dev/sde1", {{"TYPE", "ext4"}, {"USAGE", "filesystem"}, {"LABEL", "Device Label"}});
    KVMediaControllerEnvironment env = environment();
    env.mountinfo = mountinfo_;
    env.blockProber = prober_;
    env.deviceNumber = [](const std::string& path) -> std::optional<uint64_t> {
      if (path == "/dev/sde1") return 0x841;
      errno = ENOENT;
      return std::nullopt;
    };
    KVMediaController::setEnvironmentForTesting(env);
  }

  qmtest::TempDir tmp_;
  const std::string mountinfo_ = tmp_.file("mountinfo");
  std::shared_ptr<qmtest::CannedBlockProber> prober_ = std::make_shared<qmtest::CannedBlockProber>();

  // The figures differ from those of record(): 8 << 20 = 8388608 bytes in blocks of 512 bytes make
  // 16384 blocks, against 4096000 bytes in 1000 blocks. A test can thus tell whether the device or
  // the mount is the source.
  std::shared_ptr<KVMedia> volume(const std::string& name) {
    std::shared_ptr<KVMedia> media = registered(name);
    media->updateProperties({{"BSD Name", name}, {"Size", 8 << 20}, {"Writable", true}, {"Content", "Linux"},
                             {"Preferred Block Size", 512}});
    return media;
  }
  // Runs the main loop first, since notices are delivered there. Both words are searched for,
  // because the lower-case m in "Unmounted" does not match "Mounted"; notices of updated
  // information are left out.
  std::vector<std::string> mountNotices(const NotificationRecorder& recorder) {
    runMainLoop(1);
    std::vector<std::string> out;
    for (const std::string& line : recorder.summary())
      if (line.find("Mounted") != std::string::npos || line.find("Unmounted") != std::string::npos) out.push_back(line);
    return out;
  }
};

TEST_F(MediaMountState, MountingAndUnmountingAreAnnouncedOnceAndTheFiguresFollow) {
  std::shared_ptr<KVMedia> media = volume("sdb1");
  NotificationRecorder recorder;

  KVMediaMountRecord mounted = record("ext3", "/media/Data");
  media->setIsMounted(&mounted);
  EXPECT_TRUE(media->isMounted());
  EXPECT_EQ(media->fsType(), KVMediaFSType::Ext3);
  EXPECT_EQ(media->mountPoint(), "/media/Data");
  EXPECT_EQ(media->size(), 4096u * 1000);
  EXPECT_EQ(media->blockSize(), 4096u);
  EXPECT_EQ(media->blockCount(), 1000u);
  EXPECT_TRUE(media->isWritable());
  EXPECT_TRUE(media->hasPermissions());

  // Again while mounted: new figures, no notice.
  mounted.total_blocks = 2000;
  mounted.read_only = true;
  media->setIsMounted(&mounted);
  EXPECT_EQ(media->size(), 4096u * 2000);
  EXPECT_FALSE(media->isWritable());

  // A null record stands for an unmount. The figures return to the properties: 8388608 bytes, 512
  // to a block, 16384 blocks. Nothing of the record may remain, so its read-only state from the
  // second call goes too.
  media->setIsMounted(nullptr);
  EXPECT_FALSE(media->isMounted());
  EXPECT_EQ(media->mountPoint(), std::nullopt);
  EXPECT_EQ(media->size(), 8u << 20);
  EXPECT_EQ(media->blockSize(), 512u);
  EXPECT_EQ(media->blockCount(), (8u << 20) / 512);
  EXPECT_FALSE(media->hasPermissions());
  EXPECT_TRUE(media->isWritable()) << "the device's own writability again";
  // An unmount of a medium that is not mounted changes nothing and says nothing.
  media->setIsMounted(nullptr);

  // Four calls give two notices: only a change between mounted and unmounted is announced, not a
  // repeated record or a second null.
  EXPECT_EQ(mountNotices(recorder),
            (std::vector<std::string>{"KVMediaNotificationMounted sdb1", "KVMediaNotificationUnmounted sdb1"}));
}

TEST_F(MediaMountState, TheVolumeIsReadAfterEachMountAndTheDeviceAfterEachUnmount) {
  std::shared_ptr<KVMedia> media = volume("sde1");
  NotificationRecorder recorder;
  // Mounted on a folder of this machine, whose figures statvfs gives (no mount table names it).
  // Other programs write there meanwhile, so its free count moves; its size does not. The record
  // claims more free blocks than the volume has at all: a count within the volume's size is the
  // volume's own, not the record's. (Exact counts are checked on a file system of a device test's
  // own.)
  platform::sys::volume_statistics figures;
  ASSERT_TRUE(platform::sys::volume_statistics_of(tmp_.path().c_str(), figures));
  KVMediaMountRecord mounted = record("ext3", tmp_.path());
  // One more than the volume has in all, a count that no reading of it can give. If the refresh
  // did not overwrite the record's numbers, the two comparisons below would fail.
  mounted.free_blocks = mounted.available_blocks = figures.total_blocks + 1;
  media->setIsMounted(&mounted);
  KVMediaTesting::State s = KVMediaTesting::snapshot(*media);
  EXPECT_NE(s.e_lastFSUpdate, 0);
  EXPECT_LE(s.e_blockFree, figures.total_blocks) << "the volume's own count, not the record's";
  EXPECT_LE(s.e_blockAvail, figures.total_blocks) << "the volume's own count, not the record's";
  EXPECT_EQ(s.e_volName, std::nullopt);
  runMainLoop(1);  // information notices wait a moment for their like

  // The run of the loop before this lets the first notice of updated information go out by itself;
  // run together, the two could be merged and the list below would be one short.
  media->setIsMounted(nullptr);
  // The snapshot is a copy, so it has to be taken anew. The label can only come from the prober,
  // as "/dev/sde1" is the one path with a device number and a canned answer.
  s = KVMediaTesting::snapshot(*media);
  EXPECT_EQ(s.e_volName, "Device Label") << "from the device's description";
  EXPECT_NE(s.e_lastFSUpdate, 0);
  runMainLoop(1);
  std::vector<std::string> names;
  for (const std::string& line : recorder.summary()) names.push_back(line);
  EXPECT_EQ(names, (std::vector<std::string>{"KVMediaNotificationMounted sde1", "KVMediaNotificationUpdatedInfo sde1",
                                             "KVMediaNotificationUnmounted sde1", "KVMediaNotificationUpdatedInfo sde1"}));
}

TEST_F(MediaMountState, ARepeatedRecordKeepsWhatTheVolumeMadeOfItsKind) {
  struct Case {
    const char* what;
    const char* kind;
    // Decides whether the old code may be kept. For a medium already mounted, "hfs" keeps a finer
    // HFS+ code and "ext2" keeps Ext3, since the kind is coarser than what the volume showed. A
    // first mount takes the kind's own code, HFS, even over HFSPlusJournaled.
    bool mountedBefore;
    int32_t before, after;  // the code before the record, and after it (the refresh here reads nothing)
  } cases[] = {
      {"an HFS+ variant", "hfs", true, KVMediaFSType::HFSPlusJournaled, KVMediaFSType::HFSPlusJournaled},
      {"HFSX", "hfs", true, KVMediaFSType::HFSPlusCaseSensitive, KVMediaFSType::HFSPlusCaseSensitive},
      {"ext2 with a journal", "ext2", true, KVMediaFSType::Ext3, KVMediaFSType::Ext3},
      {"another kind now", "msdos", true, KVMediaFSType::HFSPlus, KVMediaFSType::FAT},
      {"a first mount", "hfs", false, KVMediaFSType::HFSPlusJournaled, KVMediaFSType::HFS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<KVMedia> media = volume("sdf1");
    KVMediaTesting::edit(*media, [&](KVMediaTesting::State& st) {
      st.e_fsType = c.before;
      st.e_volCaps = 0;
      if (c.mountedBefore) st.e_attributeFlags |= KVMediaAttributes::Mounted;
    });
    // The path is never created, so the refresh after mounting finds no volume to read and the
    // type is what the record alone made of it.
    KVMediaMountRecord again = record(c.kind, tmp_.file("nowhere"));
    media->setIsMounted(&again);
    EXPECT_EQ(media->fsType(), c.after);
  }
}

TEST_F(MediaMountState, TheKindOfFileSystemGivesItsCode) {
  struct Case {
    const char* kind;
    int32_t code;
    bool noted;  // as a kind the table lacks
  };
  const Case cases[] = {
      {"ext2", KVMediaFSType::Ext2, false},  {"ext3", KVMediaFSType::Ext3, false},
      {"hfs", KVMediaFSType::HFS, false},    {"msdos", KVMediaFSType::FAT, false},
      {"exfat", KVMediaFSType::ExFAT, false}, {"cd9660", KVMediaFSType::ISO9660, false},
      {"Unknown", KVMediaFSType::Unknown, false}, {"jfs", KVMediaFSType::Unknown, true},
  };
  for (const Case& c : cases) {
    qmtest::RecordCapture records;
    std::shared_ptr<KVMedia> media = volume("sdc1");
    KVMediaMountRecord mounted = record(c.kind, "/mnt");
    media->setIsMounted(&mounted);
    EXPECT_EQ(media->fsType(), c.code) << c.kind;
    // "Unknown" and "jfs" end with the same code, but only the second is noted: the first is a
    // kind the table has, the second one that it lacks.
    const std::vector<std::string> expected =
        c.noted ? std::vector<std::string>{std::string("Unknown filesystem '") + c.kind + "'"} : std::vector<std::string>{};
    std::vector<std::string> noted;
    for (const qmtest::LogRecord& r : records.records())
      if (r.level == 5) noted.push_back(r.text);
    EXPECT_EQ(noted, expected) << c.kind;
    media->setIsMounted(nullptr);
  }
}

TEST_F(MediaMountState, AnAudioDiscMountsThoughItsContentSaysNoFileSystem) {
  std::shared_ptr<KVMedia> media = registered("sr0");
  media->updateProperties({{"BSD Name", "sr0"}, {"Content", "CD_DA"}});
  // CD_DA sets the bit for no file system, so this must be false first; the mount then has to
  // overrule it, or a disc that is already mounted would count as one that cannot be.
  ASSERT_FALSE(media->canMount());
  KVMediaMountRecord mounted = record("cddafs", "/media/Audio CD", true);
  media->setIsMounted(&mounted);
  EXPECT_EQ(media->fsType(), KVMediaFSType::AudioCD);
  EXPECT_TRUE(media->canMount());
}

TEST_F(MediaMountState, AVolumeWithoutOwnersHasNoPermissionsButKeepsThemOnceSeen) {
  std::shared_ptr<KVMedia> media = volume("sdd1");
  KVMediaMountRecord fat = record("msdos", "/media/STICK", false, true);
  media->setIsMounted(&fat);
  EXPECT_FALSE(media->hasPermissions());
  media->setIsMounted(nullptr);
  KVMediaMountRecord ext = record("ext3", "/media/Data");
  media->setIsMounted(&ext);
  // No unmount lies between the two records, so this is a repeated one. Permissions seen since the
  // mount stay, although the new record ignores ownership; the first mount above, with the same
  // record, gave none.
  media->setIsMounted(&fat);
  EXPECT_TRUE(media->hasPermissions());
}

}  // namespace
