// What media are: content names, file-system kinds, where a volume is, which volumes users see
// and which stand for others, and the guesses about devices and the maker's own volumes.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/medium/media.h"
#include "media/medium/media_attributes.h"
#include "platform/home_directory.h"
#include "platform/sys/file_stat.h"
#include "tests/media/media_fakes.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/log_capture.h"
#include "tests/support/record_capture.h"
#include "tests/support/sysfs_tree.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace KVMediaAttributes;
using State = KVMediaTesting::State;

// Serves as the "Content" of a whole disk in the reserved and recovery tests, where the guess
// depends on it. The content test expects it back unchanged, since it names a scheme and not a
// partition type.
constexpr const char* kGPTScheme = "GUID_partition_scheme";

// Builds one volume through the test access class. The provider is held weakly, so a test that
// passes one must keep its own shared_ptr for as long as the medium may look others up through it.
std::shared_ptr<KVMedia> medium(const std::string& name, const std::function<void(State&)>& change = {},
                                std::weak_ptr<KVMediaProvider> provider = {}) {
  auto media = KVMediaTesting::makeVolume(name, std::move(provider));
  // Table rows written as `{}` give an empty std::function, and calling one throws
  // std::bad_function_call, so such rows leave the volume as makeVolume built it.
  if (change) KVMediaTesting::edit(*media, change);
  return media;
}

// A medium mounted at `where`.
std::function<void(State&)> mountedAt(const std::string& where, uint64_t more = 0) {
  // Captures by copy, because the returned function runs after `where` and `more` have gone out of
  // scope.
  return [=](State& s) {
    s.e_where = where;
    // Adds bits and keeps those already set. `more` carries what a mount may also need, such as
    // VolumeWritable for a root that is not read only.
    s.e_attributeFlags |= Mounted | more;
  };
}

// A GUID found in the table becomes its name; a GUID or other text that is not found comes back as
// it was. The lower-case HFS GUID shows that the table lookup does not fold case, unlike the
// partition kinds tested next.
TEST(MediaContent, PartitionTypesBecomeContentNames) {
  struct Case {
    std::optional<std::string> registry;
    std::string content;
  } cases[] = {
      {"48465300-0000-11AA-AA11-00306543ECAC", "Apple_HFS"},
      {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI"},
      {"426F6F74-0000-11AA-AA11-00306543ECAC", "Apple_Boot"},
      {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "ExFAT"},
      {"FA709C7E-65B1-4593-BFD5-E71D61DE9B02", "SoftRAID_RAID"},
      {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "0FC63DAF-8483-4772-8E79-3D69D8477DE4"},  // not in the table
      {"48465300-0000-11aa-aa11-00306543ecac", "48465300-0000-11aa-aa11-00306543ecac"},  // compared exactly
      {kGPTScheme, kGPTScheme},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Both keys get the same text, so content() and contentHint() must translate alike. For
    // nullopt neither key is written here, and both are expected to be empty strings and not some
    // placeholder.
    auto media = medium("sdb1", [&](State& s) {
      if (c.registry) s.e_media["Content"] = *c.registry;
      if (c.registry) s.e_media["Content Hint"] = *c.registry;
    });
    EXPECT_EQ(media->content(), c.content) << c.registry.value_or("(none)");
    EXPECT_EQ(media->contentHint(), c.content) << c.registry.value_or("(none)");
  }
}

// GUIDs and names must both be recognised, in either case, but only as whole strings: "efi" is an
// EFI partition while "EFI System" is not. Each row sets at most one of the three kinds.
TEST(MediaContent, PartitionKindsAreComparedWithoutCase) {
  struct Case {
    std::string content;
    bool hiddenHFS, efi, appleBoot;
  } cases[] = {
      {"48AB5423-983E-4181-B04E-302B613618B5", true, false, false},
      {"hidden_hfs", true, false, false},
      {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", false, true, false},
      {"efi", false, true, false},
      {"EFI System", false, false, false},
      {"APPLE_BOOT", false, false, true},
      {"Apple_HFS", false, false, false},
  };
  for (const auto& c : cases) {
    auto media = medium("sdb1", [&](State& s) { s.e_media["Content"] = c.content; });
    EXPECT_EQ(media->isHiddenHFS(), c.hiddenHFS) << c.content;
    EXPECT_EQ(media->isEFI(), c.efi) << c.content;
    EXPECT_EQ(media->isAppleBoot(), c.appleBoot) << c.content;
  }
  // Three states of the registry value: true, false and not written here. The last must read as
  // not removable.
  EXPECT_TRUE(medium("sdb", [](State& s) { s.e_media["Removable"] = true; })->isRemovable());
  EXPECT_FALSE(medium("sdb", [](State& s) { s.e_media["Removable"] = false; })->isRemovable());
  EXPECT_FALSE(medium("sdb")->isRemovable());
}

// The type code picks the family: 2 to 5 are HFS, of which 3 to 5 are also HFS+; 10, 11 and 13 are
// Windows kinds; 0 and 1 are ext; 15 is APFS. Codes 0x7fff and 0x8000 belong to no family and do
// not count as a file system.
TEST(MediaFileSystems, KindsFollowTheTypeCodeAndTheNoFileSystemBit) {
  struct Case {
    const char* what;
    int32_t type;
    uint64_t flags;
    // NoFileSystem does not clear all answers alike. It turns off hasFileSystem, HFS, HFS+ and
    // Windows, yet type 1 with that bit still answers isExtFS. APFS also follows from the
    // APFSVolume bit alone, and then hasFileSystem stays false for type 0x7fff.
    bool hasFileSystem, apfs, hfs, hfsPlus, windows, ext;
  } cases[] = {
      {"HFS", 2, 0, true, false, true, false, false, false},
      {"HFS+", 3, 0, true, false, true, true, false, false},
      {"journaled HFS+", 4, 0, true, false, true, true, false, false},
      {"HFSX", 5, 0, true, false, true, true, false, false},
      {"HFS+ holding nothing mountable", 3, NoFileSystem, false, false, false, false, false, false},
      {"FAT", 10, 0, true, false, false, false, true, false},
      {"NTFS", 11, 0, true, false, false, false, true, false},
      {"exFAT", 13, 0, true, false, false, false, true, false},
      {"exFAT holding nothing mountable", 13, NoFileSystem, false, false, false, false, false, false},
      {"ext2", 0, 0, true, false, false, false, false, true},
      {"ext3 holding nothing mountable", 1, NoFileSystem, false, false, false, false, false, true},
      {"APFS", 15, 0, true, true, false, false, false, false},
      {"an APFS volume of unknown type", 0x7fff, APFSVolume, false, true, false, false, false, false},
      {"unknown", 0x7fff, 0, false, false, false, false, false, false},
      {"the probe's none", 0x8000, 0, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    // Failures below carry the row's name, as the checks themselves print only the expression and
    // its value.
    SCOPED_TRACE(c.what);
    auto media = medium("sdb1", [&](State& s) {
      s.e_fsType = c.type;
      s.e_attributeFlags |= c.flags;
    });
    EXPECT_EQ(media->hasFileSystem(), c.hasFileSystem);
    EXPECT_EQ(media->APFS(), c.apfs);
    EXPECT_EQ(media->isHFS(), c.hfs);
    EXPECT_EQ(media->isHFSPlus(), c.hfsPlus);
    EXPECT_EQ(media->isWindowsFS(), c.windows);
    EXPECT_EQ(media->isExtFS(), c.ext);
  }
}

// The file system that holds a path, asked of the system here rather than of the code under test.
dev_t deviceOf(const std::string& path) {
  // Zeroed first because a failed stat only records a failure: EXPECT does not leave the function,
  // and ASSERT cannot be used in one that returns a value. Device 0 is then returned.
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_dev;
}

// Expected answers are worked out on the machine that runs the test, since the home folder and the
// programs may or may not share the root file system. If all are on one partition, a medium
// mounted at the home folder is not root, but is the program's volume and the home volume, so it
// cannot be unmounted.
TEST(MediaPlaces, TheRootTheProgramsVolumeAndTheHomeFolderCannotBeUnmounted) {
  const std::string home = platform::home_directory();
  // An empty home path would make the later stat fail and leave the comparisons without meaning,
  // so the test stops here.
  ASSERT_FALSE(home.empty());
  const dev_t program = deviceOf(qmtest::bin_dir()), homeDevice = deviceOf(home);
  for (const std::string& where : {std::string("/"), qmtest::bin_dir(), home, std::string("/proc")}) {
    SCOPED_TRACE(where);
    auto media = medium("sdb1", mountedAt(where));
    // Root is judged by the mount point being exactly "/", while the program's volume and the home
    // volume are judged by device number. A folder on the root file system therefore is not root
    // itself, yet can be both of the others.
    const bool root = where == "/";
    const bool appRoot = deviceOf(where) == program;
    const bool homeFolder = deviceOf(where) == homeDevice;
    EXPECT_EQ(media->isRoot(), root);
    EXPECT_EQ(media->isAppRoot(), appRoot);
    // Exclusive means the program's volume when it is mounted somewhere other than "/". A medium
    // at "/" that also holds the program answers true to isAppRoot and false here.
    EXPECT_EQ(media->isAppRootExclusive(), appRoot && !root);
    EXPECT_EQ(media->isHomeFolder(), homeFolder);
    EXPECT_EQ(media->canUnmount(), !root && !appRoot && !homeFolder);
  }
  // A fixed answer beside the computed ones of the loop: /proc is a file system of its own and
  // holds no program.
  EXPECT_FALSE(medium("sdb1", mountedAt("/proc"))->isAppRoot());
  // Not mounted: nowhere.
  auto unmounted = medium("sdb1");
  EXPECT_FALSE(unmounted->isRoot() || unmounted->isAppRoot() || unmounted->isHomeFolder());
  EXPECT_TRUE(unmounted->canUnmount());
}

// The contains questions cover the medium itself and what is linked below it. The disk has no
// mount point of its own, so its four true answers come from sdb1 at "/" and sdb2 at "/proc".
TEST(MediaPlaces, ADiskContainsWhatItsPartitionsAre) {
  auto provider = std::make_shared<FakeProvider>();
  auto disk = medium("sdb", {}, provider);
  auto system = medium("sdb1", mountedAt("/"), provider);
  auto data = medium("sdb2", mountedAt("/proc"), provider);
  // Registered with the provider but never linked to the disk and never mounted, so it must answer
  // false even though it shares the provider with mounted media.
  auto spare = medium("sdb3", {}, provider);
  for (const auto& m : {disk, system, data, spare}) provider->add(m);
  // Holds the parent and child links, so it has to stay alive until the last check of the tree.
  TreeLinks tree;
  tree.link(disk, system);
  tree.link(disk, data);
  EXPECT_TRUE(disk->containsBoot());
  EXPECT_TRUE(disk->containsRoot());
  EXPECT_TRUE(disk->containsMountedVolumes());
  // Unmountable here means that it cannot be unmounted. The disk answers true because of the
  // volume at "/", whereas sdb2 at "/proc" is mounted and could be unmounted, so it answers false
  // below.
  EXPECT_TRUE(disk->containsUnmountableVolumes());
  // Siblings do not count: sdb1 holds "/" on the same disk, but sdb2 is asked only about itself
  // and what is below it.
  EXPECT_FALSE(data->containsBoot());
  EXPECT_TRUE(data->containsMountedVolumes());
  EXPECT_FALSE(data->containsUnmountableVolumes());
  EXPECT_FALSE(spare->containsMountedVolumes());
  EXPECT_FALSE(spare->containsRoot());
}

// Three independent grounds suppress a medium: an APFS role or store bit, an EFI or boot helper
// partition type, and the "kvSupressGUI" value. That value is read as a boolean, so an entry
// holding false does not suppress.
TEST(MediaVisibility, ServiceVolumesAndMarkedMediaAreSuppressed) {
  struct Case {
    const char* what;
    std::function<void(State&)> change;
    bool suppressed;
  } cases[] = {
      {"plain", {}, false},
      {"APFS Preboot", [](State& s) { s.e_attributeFlags |= APFSRolePreboot; }, true},
      {"APFS VM", [](State& s) { s.e_attributeFlags |= APFSRoleVM; }, true},
      {"APFS store", [](State& s) { s.e_attributeFlags |= KVMediaAttributes::APFSMember; }, true},
      {"EFI", [](State& s) { s.e_media["Content"] = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"; }, true},
      {"boot helper", [](State& s) { s.e_media["Content"] = "Apple_Boot"; }, true},
      {"marked", [](State& s) { s.e_values["kvSupressGUI"] = platform::Value(true); }, true},
      {"marked false", [](State& s) { s.e_values["kvSupressGUI"] = platform::Value(false); }, false},
  };
  for (const auto& c : cases) EXPECT_EQ(medium("sdb1", c.change)->suppressedUI(), c.suppressed) << c.what;

  auto media = medium("sdb1");
  media->setSuppressedUI(true);
  EXPECT_TRUE(media->suppressedUI());
  media->setSuppressedUI(false);
  EXPECT_FALSE(media->suppressedUI());
  // Switching suppression off must remove the entry and not leave one that holds false. Other
  // tests take the mere presence of a value under the key as a sign of suppression.
  EXPECT_FALSE(media->valueForUndefinedKey("kvSupressGUI"));
}

// A mount table in which the folder `bound` is a second mount of a file system already mounted
// elsewhere, and "/" is the root file system's own mount; devices are made up, as only equal
// numbers matter.
std::string tableWithABindMount(const qmtest::TempDir& dir, const std::string& bound) {
  // The real mount ids of `bound` and "/" are read from the system and written into made-up rows,
  // so a lookup that goes from a path to its mount id lands in this table. Following links gives
  // the id of the mount that the path finally leads to.
  std::error_code ec;
  platform::sys::file_stat boundStat, rootStat;
  platform::sys::stat_file(bound.c_str(), platform::sys::links::follow, boundStat, ec);
  platform::sys::stat_file("/", platform::sys::links::follow, rootStat, ec);
  // An id may be absent. The failure is recorded here, and value_or(0) below merely keeps the row
  // well formed.
  EXPECT_TRUE(boundStat.mount_id && rootStat.mount_id);
  const std::string table = dir.file("mountinfo");
  // Fields run id, parent id, device, root within the file system, mount point. Device 8:17
  // appears twice, once with root "/" at /media/Data and once with root /shared at `bound`, which
  // is what makes the second a bind mount. The root row has device 8:1 to itself.
  qmtest::write_file(table, "1 0 8:17 / /media/Data rw - ext4 /dev/sdq1 rw\n" +
                                std::to_string(rootStat.mount_id.value_or(0)) + " 0 8:1 / / rw - ext4 /dev/sda1 rw\n" +
                                std::to_string(boundStat.mount_id.value_or(0)) + " 1 8:17 /shared " + bound +
                                " rw - ext4 /dev/sdq1 rw\n");
  return table;
}

// Adds nothing to the base fixture; a class of its own gives the tests a suite name of their own.
class MediaPrivacyTest : public MediaControllerTest {};

// The rows follow the grounds in turn: suppressed, a second mount of a file system mounted
// elsewhere, then a root that cannot be written. The bind mount is given VolumeWritable so that
// writability cannot be its ground, and the two root rows differ in that bit alone.
TEST_F(MediaPrivacyTest, PrivateFileSystemsAreHiddenBoundOrReadOnlyRoots) {
  qmtest::TempDir dir;
  KVMediaControllerEnvironment env = environment();
  // /proc is always a mount of its own, apart from "/".
  env.mountinfo = tableWithABindMount(dir, "/proc");
  // The made-up table goes in before this test first asks for the controller, so the controller
  // starts with it and not with the machine's own mounts.
  KVMediaController::setEnvironmentForTesting(env);
  controller();
  struct Case {
    const char* what;
    std::function<void(State&)> change;
    bool isPrivate;
    std::string record;  // facility 0, level 7
  } cases[] = {
      {"suppressed", [](State& s) { s.e_attributeFlags |= APFSRoleVM; }, true, "suppressedUI: "},
      {"a bind mount", mountedAt("/proc", VolumeWritable), true, "DontBrowse: "},
      {"a read-only root", mountedAt("/"), true, "root !writable: "},
      {"a writable root", mountedAt("/", VolumeWritable), false, "public: "},
      {"not mounted", {}, false, "public: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto media = medium("sdq1", c.change);
    // Starts after the medium is built, so only what isFilesystemPrivate() writes is counted. Each
    // call must write exactly one record, giving its ground or "public: ".
    qmtest::RecordCapture records;
    EXPECT_EQ(media->isFilesystemPrivate(), c.isPrivate);
    const auto written = records.records();
    // Stops the test on any other count, since the lines below index the first record.
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].text, c.record + media->description());
    EXPECT_EQ(written[0].facility, 0);
    EXPECT_EQ(written[0].level, 7);
  }
}

// A known file system is shown unless it is private. Without one, only an unidentified type that
// is not marked NoFileSystem is shown. So 0x7fff with no flags is accessible, while HFS+ (3) with
// NoFileSystem is not.
TEST(MediaVisibility, UsersSeeFileSystemsThatAreNotPrivateAndMountablesNotYetKnown) {
  struct Case {
    const char* what;
    int32_t type;
    uint64_t flags;
    bool accessible;
    // A record does not mean refusal: the unidentified but mountable row is accessible and still
    // writes "!user, no FS: ". Null means that no record of this kind may appear.
    const char* record;  // level 6, when not accessible for its own sake
  } cases[] = {
      {"a file system", 3, 0, true, nullptr},
      {"a private file system", 3, APFSRolePreboot, false, "!user, private FS: "},
      {"not identified yet, mountable", 0x7fff, 0, true, "!user, no FS: "},
      {"not identified yet, nothing mountable", 0x7fff, NoFileSystem, false, "!user, no FS: "},
      {"a file system holding nothing mountable", 3, NoFileSystem, false, "!user, no FS: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto media = medium("sdb1", [&](State& s) {
      s.e_fsType = c.type;
      s.e_attributeFlags |= c.flags;
    });
    qmtest::RecordCapture records;
    EXPECT_EQ(media->userAccessible(), c.accessible);
    std::vector<std::string> texts;
    // Keeps only facility 101, because the privacy check that runs on the way writes its own
    // records under facility 0.
    for (const auto& r : records.records())
      if (r.facility == 101) texts.push_back(r.text);
    EXPECT_EQ(texts, c.record ? std::vector<std::string>{c.record + media->description()} : std::vector<std::string>{});
  }
}

// A disk with partitions whose types are given; the links go when it does.
struct Disk {
  // Builds a whole disk and one partition for each entry of `types`, numbered from 1: types[0] of
  // "sdb" becomes "sdb1". Every medium is registered with the provider before it is linked.
  explicit Disk(const std::vector<int32_t>& types, const std::string& name = "sdb") {
    disk = medium(name, [](State& s) { s.e_attributeFlags |= WholeDisk; }, provider);
    provider->add(disk);
    for (size_t i = 0; i < types.size(); ++i) {
      auto partition = medium(name + std::to_string(i + 1), [&](State& s) { s.e_fsType = types[i]; }, provider);
      provider->add(partition);
      tree.link(disk, partition);
      partitions.push_back(partition);
    }
  }
  // Media refer to the provider weakly, so this member is what keeps it alive while they are in
  // use.
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  std::shared_ptr<KVMedia> disk;
  KVMediaList partitions;
  // Declared last, so it is destroyed first, while the disk and the partitions it links are still
  // held by the members above.
  TreeLinks tree;
};

// With types {3, 0x8000} only sdb1 is visible, so it stands for sdb in all three proxies. With {3,
// 3} neither volume can speak for the disk, and with no visible volume there is nothing to stand
// in, so the disk stands for itself in both.
TEST(MediaProxies, AVolumeStandsForItsDiskWhenItIsTheOnlyOneUsersSee) {
  constexpr int32_t hfs = 3, none = 0x8000;
  struct Case {
    const char* what;
    std::vector<int32_t> types;
    std::vector<std::string> userVolumes;
    std::string volumeProxy, storageProxy;
  } cases[] = {
      {"one user volume", {hfs, none}, {"sdb1"}, "sdb1", "sdb1"},
      {"two user volumes", {hfs, hfs}, {"sdb1", "sdb2"}, "sdb", "sdb"},
      {"none", {none}, {}, "sdb", "sdb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Disk d(c.types);
    // 0x8000 as a stored type is nothing mountable.
    for (const auto& p : d.partitions)
      if (p->fsType() == none) KVMediaTesting::setAttributes(*p, NoFileSystem);
    // Calling value() requires a list even when it is empty: a disk whose partitions are all
    // hidden reports an empty list and not nullopt.
    EXPECT_EQ(namesOf(d.disk->userAccessibleVolumes().value()), c.userVolumes);
    EXPECT_EQ(d.disk->volumeProxy()->bsdName(), c.volumeProxy);
    EXPECT_EQ(d.disk->displayProxy()->bsdName(), c.volumeProxy);
    EXPECT_EQ(d.disk->storageProxy()->bsdName(), c.storageProxy);
  }
  // Without children the medium stands for itself when users see it.
  EXPECT_EQ(namesOf(medium("sdc1", [](State& s) { s.e_fsType = 10; })->userAccessibleVolumes().value()),
            std::vector<std::string>{"sdc1"});
  // A medium without children that users cannot see has no list at all, which differs from the
  // empty list of a disk with hidden partitions.
  EXPECT_EQ(medium("sdc1", [](State& s) { s.e_attributeFlags |= NoFileSystem; })->userAccessibleVolumes(), std::nullopt);
}

// Two user volumes are found below the disk, but sdb1 has the disk as parent and dm-0 has no
// parent. With no parent in common, storageProxy() has to fall back on the disk it was asked
// about.
TEST(MediaProxies, UserVolumesWithoutACommonParentLeaveTheMediumItself) {
  Disk d({3});
  // A logical volume on the disk's partition, without a parent of its own.
  auto logical = medium("dm-0", [](State& s) {
    s.e_fsType = 3;
    s.e_attributeFlags |= CoreStorageVolume;
  }, d.provider);
  d.provider->add(logical);
  // This set, and not a tree link, ties dm-0 to the disk. The descendants must be gathered through
  // backing stores too, or only sdb1 would be found.
  logical->setValueForUndefinedKey(KVMediaSet{d.partitions[0]}, KVMediaBackingStoreKey);
  EXPECT_EQ(namesOf(KVMedia::userVolumes(d.disk->descendants())), (std::vector<std::string>{"sdb1", "dm-0"}));
  EXPECT_EQ(d.disk->storageProxy(), d.disk);
}

// A volume name comes first. Without one, the whole disk shows its registry name, and the
// partition, given neither name here, shows its BSD name.
TEST(MediaProxies, DisplayNamesFallBackOnTheRegistryOrBSDName) {
  auto named = medium("sdb1", [](State& s) { s.e_volName = "Data"; });
  auto partition = medium("sdb2");
  auto disk = medium("sdb", [](State& s) {
    s.e_attributeFlags |= WholeDisk;
    s.e_ioregName = "Corvid HD2000 Media";
  });
  EXPECT_EQ(named->displayName(), "Data");
  EXPECT_EQ(partition->displayName(), "sdb2");
  EXPECT_EQ(disk->displayName(), "Corvid HD2000 Media");
}

// All five partitions start as the same HFS+ volume, so each answer is due to the edit applied to
// it. The last is left alone and must not be reserved.
TEST(MediaReserved, ServiceAndRecoveryPartitionsAreTheSystemsOwn) {
  Disk d({3, 3, 3, 3, 3}, "sdb");
  // The fourth partition counts as recovery only on a GUID disk, so the scheme has to be set on
  // the parent.
  KVMediaTesting::edit(*d.disk, [](State& s) { s.e_media["Content"] = kGPTScheme; });
  const std::vector<std::function<void(State&)>> kinds{
      [](State& s) { s.e_attributeFlags |= APFSRolePreboot | NoFileSystem; },
      [](State& s) { s.e_media["Content"] = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"; },
      [](State& s) { s.e_media["Content"] = "Apple_Boot"; },
      // Declared as holding nothing mountable, recovery-sized, on a GUID disk.
      [](State& s) {
        s.e_attributeFlags |= NoFileSystem;
        // Lies inside the recovery range, which runs from 536,870,912 bytes up to but not
        // including 10,737,418,240.
        s.e_size = 650000000;
      },
      {},
  };
  for (size_t i = 0; i < kinds.size(); ++i)
    if (kinds[i]) KVMediaTesting::edit(*d.partitions[i], kinds[i]);
  // Starts after the edits, so the comparison below sees one record per partition, in order, from
  // reservedVolumes() alone.
  qmtest::RecordCapture records;
  EXPECT_EQ(namesOf(d.disk->reservedVolumes()), (std::vector<std::string>{"sdb1", "sdb2", "sdb3", "sdb4"}));
  std::vector<std::string> texts;
  for (const auto& r : records.records()) texts.push_back(std::to_string(r.level) + " " + r.text);
  std::vector<std::string> expected;
  // Runs parallel to `kinds`: entry i is the level and ground expected for partition i. Reserved
  // volumes are reported at level 6 and those passed over at level 7, so a new kind needs an entry
  // here at the same position.
  const char* reasons[] = {"6 APFS: ", "6 EFI: ", "6 Boot: ", "6 Recovery: ", "7 !reserve: "};
  for (size_t i = 0; i < kinds.size(); ++i) expected.push_back(reasons[i] + d.partitions[i]->description());
  EXPECT_EQ(texts, expected);
}

// The size range includes its lower bound and excludes its upper: 536,870,912 bytes pass and
// 536,870,911 do not, 10,737,418,239 pass and 10,737,418,240 do not. Size is not enough, as a file
// system, a parent that is not GUID, or a CoreStorage, APFS store or Preboot bit each rules the
// volume out.
TEST(MediaGuesses, RecoveryVolumesAreMidSizedPartitionsOfGUIDDisksWithNothingMountable) {
  struct Case {
    const char* what;
    uint64_t size;
    uint64_t flags;
    const char* diskContent;
    // False leaves the medium without a parent, so there is no GUID disk to find. The APFS
    // Recovery role needs none of this: that row passes without a parent and at 20,000,000,000
    // bytes, beyond the range.
    bool onDisk;
    bool recovery;
  } cases[] = {
      {"650 MB boot helper", 650000000, NoFileSystem, kGPTScheme, true, true},
      {"12 GB", 12000000000, NoFileSystem, kGPTScheme, true, false},
      {"exactly 512 MiB", 0x20000000, NoFileSystem, kGPTScheme, true, true},
      {"just under 512 MiB", 0x20000000 - 1, NoFileSystem, kGPTScheme, true, false},
      {"just under 10 GiB", 0x280000000 - 1, NoFileSystem, kGPTScheme, true, true},
      {"exactly 10 GiB", 0x280000000, NoFileSystem, kGPTScheme, true, false},
      {"a file system", 650000000, 0, kGPTScheme, true, false},
      {"on an MBR disk", 650000000, NoFileSystem, "FDisk_partition_scheme", true, false},
      {"a CoreStorage member", 650000000, NoFileSystem | CoreStorageMember, kGPTScheme, true, false},
      {"an APFS store", 650000000, NoFileSystem | KVMediaAttributes::APFSMember, kGPTScheme, true, false},
      {"an APFS Preboot volume", 650000000, NoFileSystem | APFSRolePreboot, kGPTScheme, true, false},
      {"a whole disk", 650000000, NoFileSystem, kGPTScheme, false, false},
      {"a whole disk in the APFS Recovery role", 20000000000, APFSRoleRecovery, "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto provider = std::make_shared<FakeProvider>();
    auto disk = medium("sdb", [&](State& s) { s.e_media["Content"] = c.diskContent; }, provider);
    auto media = medium("sdb1", [&](State& s) {
      s.e_size = c.size;
      s.e_attributeFlags |= c.flags;
    }, provider);
    TreeLinks tree;
    if (c.onDisk) tree.link(disk, media);
    EXPECT_EQ(media->isPossibleOSXRecoveryVolume(), c.recovery);
  }
}

// The size limit applies to ejectable disks and lies somewhere between the two sizes tried,
// 128,000,000,000 accepted and 128,200,000,000 refused. On the card reader the larger size passes,
// even without the Ejectable bit. An optical disc is refused however small, and HFS+ is refused
// even on a card.
TEST(MediaGuesses, CameraCardsAreSmallFATOrExFATVolumesOnCardsOrEjectableDisks) {
  constexpr uint32_t usb = 0x802, sd = 0x40002;
  struct Case {
    const char* what;
    int32_t type;
    uint32_t transport;
    uint64_t flags;
    uint64_t size;
    bool card;
  } cases[] = {
      {"FAT on an ejectable USB disk of 128,000,000,000 bytes", 10, usb, Ejectable, 128000000000, true},
      {"the same at 128,200,000,000 bytes", 10, usb, Ejectable, 128200000000, false},
      {"the same on a card reader", 10, sd, 0, 128200000000, true},
      {"exFAT on an ejectable disk", 13, usb, Ejectable, 64000000000, true},
      {"a disk that cannot be ejected", 13, usb, 0, 64000000000, false},
      {"an optical disc", 10, usb, Ejectable | OpticalCD, 700000000, false},
      {"HFS+ on a card", 3, sd, Ejectable, 32000000000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto media = medium("sdb1", [&](State& s) {
      s.e_fsType = c.type;
      s.e_size = c.size;
      s.e_attributeFlags |= c.flags;
    });
    // Transport is set through its own helper and is not among the State fields edited above.
    KVMediaTesting::setTransport(*media, c.transport);
    EXPECT_EQ(media->isPossibleCameraCard(), c.card);
  }
}

// Target disk mode and iPod are properties of the device, so a partition has to answer with its
// parent disk's bits. The bus questions at the end are put to the partition's own transport
// instead.
TEST(MediaGuesses, DevicesAreJudgedByTheirDiskAndTheirBus) {
  auto provider = std::make_shared<FakeProvider>();
  auto disk = medium("sdb", {}, provider);
  auto partition = medium("sdb1", {}, provider);
  TreeLinks tree;
  tree.link(disk, partition);
  EXPECT_FALSE(partition->isTargetDiskModeDevice() || partition->isPossibleTargetDiskModeDevice() ||
               partition->isPossibleiPod());
  // The partition's own bits do not count, its disk's do.
  KVMediaTesting::setAttributes(*partition, TargetDiskMode | IPod);
  EXPECT_FALSE(partition->isTargetDiskModeDevice() || partition->isPossibleiPod());
  KVMediaTesting::setAttributes(*disk, PossibleTargetDiskMode);
  EXPECT_FALSE(partition->isPossibleTargetDiskModeDevice()) << "only on FireWire";
  // The attribute set before stays in place and only the transport changes, which turns the answer
  // from false to true. The possible case needs both the disk's bit and the bus.
  KVMediaTesting::setTransport(*disk, 0x402);
  EXPECT_TRUE(partition->isPossibleTargetDiskModeDevice());
  KVMediaTesting::setAttributes(*disk, TargetDiskMode | IPod);
  EXPECT_TRUE(partition->isTargetDiskModeDevice());
  EXPECT_TRUE(partition->isPossibleiPod());

  // Every RAM disk in the table is also a disk image, but not the reverse: 0x80004 is both, while
  // 0x2004 is an image only.
  struct Bus {
    uint32_t transport;
    bool image, ram;
  } buses[] = {{0x80004, true, true}, {0x2004, true, false}, {0x802, false, false}, {0, false, false}};
  for (const auto& b : buses) {
    KVMediaTesting::setTransport(*partition, b.transport);
    EXPECT_EQ(partition->isDiskImage(), b.image) << b.transport;
    EXPECT_EQ(partition->isRAMDisk(), b.ram) << b.transport;
  }
}

// A fusion drive needs a CoreStorage volume with more than one backing store; a RAID disk needs
// one member among its partitions.
TEST(MediaGuesses, FusionDrivesAndRAIDMembersAreFoundThroughTheirStores) {
  auto provider = std::make_shared<FakeProvider>();
  auto fast = medium("sdb2", {}, provider), slow = medium("sdc2", {}, provider);
  auto logical = medium("dm-0", [](State& s) { s.e_attributeFlags |= CoreStorageVolume; }, provider);
  logical->setValueForUndefinedKey(KVMediaSet{fast}, KVMediaBackingStoreKey);
  EXPECT_FALSE(logical->isPossibleOSXFusionDrive());
  // Replaces the earlier set under the same key, so the only difference from the check before is
  // the second store.
  logical->setValueForUndefinedKey(KVMediaSet{fast, slow}, KVMediaBackingStoreKey);
  EXPECT_TRUE(logical->isPossibleOSXFusionDrive());
  // The third argument names bits to clear. Both stores remain, so the answer turns false because
  // of the missing volume bit alone.
  KVMediaTesting::setAttributes(*logical, 0, CoreStorageVolume);
  EXPECT_FALSE(logical->isPossibleOSXFusionDrive());

  auto disk = medium("sdd", {}, provider);
  auto first = medium("sdd1", {}, provider), second = medium("sdd2", {}, provider);
  TreeLinks tree;
  tree.link(disk, first);
  tree.link(disk, second);
  EXPECT_FALSE(disk->isRAIDMember());
  KVMediaTesting::setAttributes(*second, RAIDMember);
  // One member partition is enough for the disk, but its sibling sdd1 stays false, so the bit
  // travels up the tree and not across it.
  EXPECT_TRUE(disk->isRAIDMember());
  EXPECT_FALSE(first->isRAIDMember());
}

class MediaNetworkImageTest : public MediaControllerTest {};

// The image's path leads to its mount, the mount to device 8:17, and sysfs from there to sdq1.
// Whether sdq1 is a registered medium then decides: unregistered counts as network, registered as
// local.
TEST_F(MediaNetworkImageTest, AnImageOnAVolumeThatIsNoRegisteredMediumComesFromTheNetwork) {
  qmtest::TempDir dir;
  // Only the path has to exist, so that its volume can be found; loop3 is made a disk image by
  // setting its transport by hand.
  qmtest::write_file(dir.file("image.dmg"), "");
  // The folder's mount stands as /media/Data on sdq1 (8:17), which the sysfs tree names.
  std::error_code ec;
  platform::sys::file_stat st;
  platform::sys::stat_file(dir.path().c_str(), platform::sys::links::follow, st, ec);
  // The id is dereferenced in the next statement, so a system that gives none ends the test here.
  ASSERT_TRUE(st.mount_id);
  qmtest::write_file(dir.file("mountinfo"),
                     std::to_string(*st.mount_id) + " 0 8:17 / /media/Data rw - ext4 /dev/sdq1 rw\n");
  qmtest::add_block_device(dir.file("sys"), "devices/virtual/block/sdq/sdq1", "8:17");
  KVMediaControllerEnvironment env = environment();
  env.mountinfo = dir.file("mountinfo");
  env.sysfsRoot = dir.file("sys");
  // Both made-up sources must be in place before the first medium is registered below.
  KVMediaController::setEnvironmentForTesting(env);

  auto image = registered("loop3");
  KVMediaTesting::setTransport(*image, 0x2004);
  KVMediaTesting::edit(*image, [&](State& s) { s.e_virtualLocation = dir.file("image.dmg"); });
  EXPECT_TRUE(image->isDiskImageAttachedFromNetwork());
  // Nothing about the image changes between the two checks; registering the volume's medium alone
  // turns the answer.
  registered("sdq1");
  EXPECT_FALSE(image->isDiskImageAttachedFromNetwork()) << "the image's volume is a local medium";

  // The folder "gone" does not exist, so the image's volume cannot be determined. That has to give
  // false with one message, not a guess that the image came from the network.
  KVMediaTesting::edit(*image, [&](State& s) { s.e_virtualLocation = dir.file("gone/image.dmg"); });
  qmtest::LogCapture log;
  EXPECT_FALSE(image->isDiskImageAttachedFromNetwork());
  EXPECT_EQ(log.text(), "[1] failed to get NSURLVolumeURLKey for disk image " + dir.file("gone/image.dmg") + "\n");

  // The location still points to the missing file, but a medium that is not a disk image is turned
  // down by its transport.
  KVMediaTesting::setTransport(*image, 0x802);
  EXPECT_FALSE(image->isDiskImageAttachedFromNetwork()) << "no disk image";
}

// The recovery volume needs its marker and a CoreServices folder together, and then outranks both
// the backup marker and the installer guess. An installer is a CoreServices folder without
// Finder.app inside; with Finder.app it is taken for a full system.
TEST(MediaMarkers, TheMakersVolumesAndOtherSystemsVolumesAreKnownByWhatTheyHold) {
  struct Case {
    const char* what;
    std::vector<std::string> items;  // files, or folders when they end in "/"
    bool distribution, recovery, backup, installer, timeMachine;
  } cases[] = {
      {"empty", {}, false, false, false, false, false},
      {"distribution disk", {".com.korvanelabs.appdist"}, true, false, false, false, false},
      {"backup", {".com.korvanelabs.backup"}, false, false, true, false, false},
      {"recovery volume that also holds the backup marker",
       {".com.korvanelabs.backup", ".com.korvanelabs.recoverydisk", "System/Library/CoreServices/"},
       false, true, false, false, false},
      {"recovery marker without a system", {".com.korvanelabs.recoverydisk"}, false, false, false, false, false},
      {"installer", {"System/Library/CoreServices/"}, false, false, false, true, false},
      {"full system", {"System/Library/CoreServices/Finder.app/"}, false, false, false, false, false},
      {"backups", {"Backups.backupdb/"}, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qmtest::TempDir dir;
    for (const std::string& item : c.items) {
      if (item.back() == '/') {
        // The -p option creates the parents too, since items such as System/Library/CoreServices/
        // are several levels deep in an empty folder.
        ASSERT_EQ(qmtest::run({"mkdir", "-p", dir.file(item)}).status, 0);
      } else {
        qmtest::write_file(dir.file(item), "");
      }
    }
    // The temporary folder plays the mount point, so markers are looked up below it without any
    // real mount.
    auto media = medium("sdb1", mountedAt(dir.path()));
    EXPECT_EQ(media->isKorvaneAppDistributionDisk(), c.distribution);
    EXPECT_EQ(media->isKorvaneRecoveryVolume(), c.recovery);
    EXPECT_EQ(media->isKorvaneBackupVolume(), c.backup);
    EXPECT_EQ(media->isPossibleOSXInstallerVolume(), c.installer);
    EXPECT_EQ(media->isPossibleTimeMachineVolume(), c.timeMachine);
  }
  // Not mounted: no URL, no markers.
  EXPECT_FALSE(KVMedia::isKorvaneAppDistributionDiskAtMountedURL(nullptr));
  // A volume that is not mounted has no URL to pass, so null has to mean no marker and must not be
  // followed.
  EXPECT_FALSE(KVMedia::isKorvaneBackupAtURL(nullptr));
  EXPECT_FALSE(medium("sdb1")->isPossibleTimeMachineVolume());
}

}  // namespace
