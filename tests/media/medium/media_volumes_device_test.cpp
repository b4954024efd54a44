// Media on loop devices: each file system probed by the real probe program and classified, checked
// against blkid; the sizes of a mounted ext4 volume against df and stat -f; the volume header of
// HFS+ and HFSX volumes as the mount table would show them mounted; a bind mount kept from users.
//
// Loop devices stand for disks here: their transport is not set, so they are not taken for disk
// images, which are never probed.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/medium/media.h"
#include "media/medium/media_attributes.h"
#include "media/registry/media_controller.h"
#include "platform/iokit/registry.h"
#include "platform/sys/file_stat.h"
#include "programs/hfsplus_format/hfsplus_format.h"
#include "tests/media/media_fakes.h"
#include "tests/support/big_endian.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/loop_device.h"
#include "tests/support/mount.h"
#include "tests/support/oracle_tools.h"
#include "tests/support/record_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace KVMediaAttributes;
using State = KVMediaTesting::State;

// Partition types as GPT spells them. The HFS type serves the four HFS cases and the unformatted
// one. The basic data type below it serves both FAT and exFAT, so the partition table can't tell
// those two apart and their differing type numbers, 10 and 13, have to come from the probe.
constexpr const char* kAppleHFS = "48465300-0000-11AA-AA11-00306543ECAC";
constexpr const char* kBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

// Works on a device node or on a plain image file, as both are passed as the target. A failure is
// recorded here with its text without stopping the test; the caller stops by asserting on the
// result. With a source folder, the new volume starts out holding that folder's contents.
bool formatHFS(const std::string& device, bool caseSensitive, bool journaled, const std::string& name,
               const std::string& source = "") {
  hfsplus::FormatOptions o;
  o.target = device;
  o.block_size = 4096;
  o.case_sensitive = caseSensitive;
  o.journaled = journaled;
  o.volume_name = name;
  o.source = source;
  hfsplus::FormatReport report;
  std::string error;
  EXPECT_TRUE(hfsplus::format_volume(o, report, error)) << error;
  return error.empty();
}

// A controller whose bundle is the tool's own resource folder, which holds the probe program.
class MediaVolumesDeviceTest : public MediaControllerTest {
 protected:
  // Starts from a copy of the base fixture's environment and replaces the bundle alone, so the
  // other settings of the fakes stay in force.
  MediaVolumesDeviceTest() {
    KVMediaControllerEnvironment env = environment();
    env.bundle = KVMediaBundle{"org.example.media", qmtest::bin_dir() + "/quillmore.resources"};
    KVMediaController::setEnvironmentForTesting(env);
  }

  // A medium registered with the properties of its registry entry and the attribute bits they
  // give (which the medium's attribute model would set).
  std::shared_ptr<KVMedia> registeredFromRegistry(const std::string& name) {
    // An absent entry must not end the helper here: googletest's fatal assertions work only in
    // functions that return void. The failure is recorded, and the empty dictionary below lets the
    // medium be built with size 0 and no attribute bits.
    platform::iokit::Entry entry = platform::iokit::Registry::system().media_entry(name);
    EXPECT_TRUE(entry) << name;
    platform::Dictionary properties = entry ? entry->properties() : platform::Dictionary{};
    auto media = KVMedia::initWithIORegProperties(properties, controller());
    // The state is filled in before the medium goes to the controller, so it is complete from the
    // moment it is registered.
    KVMediaTesting::edit(*media, [&](State& s) {
      s.e_size = static_cast<uint64_t>(properties["Size"].int_or(0));
      s.e_devBlockSize = static_cast<uint32_t>(properties["Preferred Block Size"].int_or(0));
      if (properties["Whole"].bool_or(false)) s.e_attributeFlags |= WholeDisk;
      if (properties["Leaf"].bool_or(false)) s.e_attributeFlags |= Leaf;
      if (properties["Writable"].bool_or(false)) s.e_attributeFlags |= MediaWritable;
      if (properties["Ejectable"].bool_or(false)) s.e_attributeFlags |= Ejectable;
    });
    controller()->insertMedia(media);
    return media;
  }
};

std::string yesNo(bool b) { return b ? "yes" : "no"; }

// One GPT image carries a partition for each case. A round formats its partition, registers it,
// links it under the disk, probes it and compares the result with the table; UUID and label come
// from blkid instead. The whole disk is probed last, when its volumes are known.
TEST_F(MediaVolumesDeviceTest, EachFileSystemIsProbedAndClassifiedAsBlkidSeesIt) {
  QM_REQUIRE_ROOT();
  for (const char* program : {"sfdisk", "blkid", "mkfs.ext4", "mkfs.vfat", "mkfs.exfat"}) QM_REQUIRE_PROGRAM(program);
  qmtest::TempDir tmp;
  const std::string image = tmp.file("disk.img");
  // 200 MiB leaves room for eight partitions of 20 MiB, 160 MiB together, plus the partition
  // tables and alignment. A further case needs another 20 MiB.
  qmtest::make_sparse_file(image, 200 << 20);
  struct Case {
    const char* what;
    const char* type;  // the partition's type GUID
    std::function<bool(const std::string& device)> format;
    // What the medium is once probed.
    std::string content;
    // The expected numbers are 1 for ext4, 3 for HFS+, 4 for journaled HFS+, 5 for HFSX, 10 for
    // FAT, 13 for exFAT and 0x7fff when nothing is found. HFSX has 5 with and without a journal,
    // so there only the journaled flag tells the two apart.
    int32_t fsType;
    // The rows are filled by position, so a flag added or moved here has to move in each row too.
    bool journaled, hfsPlus, windows, ext, userAccessible, cameraCard;
  } cases[] = {
      {"ext4", "0FC63DAF-8483-4772-8E79-3D69D8477DE4",
       [](const std::string& d) { return qmtest::run({"mkfs.ext4", "-q", "-L", "Linux Data", d}).status == 0; },
       "0FC63DAF-8483-4772-8E79-3D69D8477DE4", 1, true, false, false, true, true, false},
      {"FAT", kBasicData, [](const std::string& d) { return qmtest::run({"mkfs.vfat", "-n", "CARD", d}).status == 0; },
       "ExFAT", 10, false, false, true, false, true, true},
      {"exFAT", kBasicData,
       [](const std::string& d) { return qmtest::run({"mkfs.exfat", "-L", "Big Card", d}).status == 0; }, "ExFAT", 13,
       false, false, true, false, true, true},
      {"HFS+", kAppleHFS, [](const std::string& d) { return formatHFS(d, false, false, "Plain"); }, "Apple_HFS", 3,
       false, true, false, false, true, false},
      {"journaled HFS+", kAppleHFS, [](const std::string& d) { return formatHFS(d, false, true, "Recovery HD"); },
       "Apple_HFS", 4, true, true, false, false, true, false},
      {"HFSX", kAppleHFS, [](const std::string& d) { return formatHFS(d, true, false, "Case"); }, "Apple_HFS", 5,
       false, true, false, false, true, false},
      {"journaled HFSX", kAppleHFS, [](const std::string& d) { return formatHFS(d, true, true, "Both"); },
       "Apple_HFS", 5, true, true, false, false, true, false},
      {"unformatted", kAppleHFS, [](const std::string&) { return true; }, "Apple_HFS", 0x7fff, false, false, false,
       false, false, false},
  };
  qmtest::CommandOptions layout;
  layout.input = "label: gpt\n";
  // One line of sfdisk script per case, in table order, which makes partition 1 the ext4 case and
  // partition 8 the unformatted one. The loop further down relies on this order when it counts
  // partitions.
  for (const auto& c : cases) layout.input += std::string("size=20M, type=") + c.type + "\n";
  ASSERT_EQ(qmtest::run({"sfdisk", "-q", image}, layout).status, 0);
  qmtest::LoopDevice loop(image, 0, true);
  ASSERT_TRUE(loop.ok());

  // The disk is registered before its partitions, because each of them is linked to it as soon as
  // it exists.
  auto disk = registeredFromRegistry(loop.name());
  TreeLinks tree;
  std::printf("[ classification ] %-16s %-38s %-6s %-9s %-5s %-7s %-3s %-4s %-7s %-6s %s\n", "medium", "content",
              "fstype", "journaled", "HFS+", "Windows", "ext", "user", "camera", "probed", "name");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string device = loop.partition(++n);
    // Formatting has to come before the probe, which can only find what is on the partition by
    // then.
    ASSERT_TRUE(c.format(device));
    // Dropping five characters removes "/dev/": "/dev/loop0p1" becomes "loop0p1", the name the
    // registry knows.
    auto media = registeredFromRegistry(device.substr(5));
    tree.link(disk, media);
    // Loop devices can be ejected: the FAT and exFAT volumes are small enough for cards.
    ASSERT_TRUE(media->isEjectable());
    media->forceProbe();
    const std::map<std::string, std::string> oracle = qmtest::blkid_probe(device);
    // Taken after the probe, so the flags and the UUID compared below are the probed ones.
    const State s = KVMediaTesting::snapshot(*media);

    EXPECT_EQ(media->content(), c.content);
    EXPECT_EQ(media->fsType(), c.fsType);
    EXPECT_EQ(media->isJournaled(), c.journaled);
    EXPECT_EQ(media->isHFSPlus(), c.hfsPlus);
    EXPECT_EQ(media->isWindowsFS(), c.windows);
    EXPECT_EQ(media->isExtFS(), c.ext);
    EXPECT_EQ(media->userAccessible(), c.userAccessible);
    EXPECT_EQ(media->isPossibleCameraCard(), c.cameraCard);
    // The journaled HFS+ volume is labelled "Recovery HD" on purpose of this check: a label alone
    // must not make a recovery volume.
    EXPECT_FALSE(media->isPossibleOSXRecoveryVolume()) << "a file system of its own, or too small";
    if (c.fsType == 0x7fff) {
      // Nothing found: the probe's 0x8000 leaves the type unknown and marks nothing mountable.
      EXPECT_TRUE(s.e_attributeFlags & NoFileSystem);
      EXPECT_FALSE(media->hasFileSystem());
    } else {
      // Looked up only in this branch: the unformatted partition has no UUID or label for blkid to
      // report, and at() throws on a missing key.
      EXPECT_EQ(s.e_uuid, oracle.at("UUID"));
      EXPECT_EQ(media->volumeName(), oracle.at("LABEL"));
      EXPECT_TRUE(media->hasFileSystem());
    }
    std::printf("[ classification ] %-16s %-38s %-6d %-9s %-5s %-7s %-3s %-4s %-7s %-6s %s\n",
                media->bsdName().c_str(), media->content().c_str(), media->fsType(), yesNo(media->isJournaled()).c_str(),
                yesNo(media->isHFSPlus()).c_str(), yesNo(media->isWindowsFS()).c_str(), yesNo(media->isExtFS()).c_str(),
                yesNo(media->userAccessible()).c_str(), yesNo(media->isPossibleCameraCard()).c_str(),
                yesNo(s.e_probedAttributes.has_value()).c_str(), media->volumeName().value_or("-").c_str());
  }
  // The disk holds a partition table: probed, as a whole disk is even without a file system.
  disk->probe();
  EXPECT_EQ(KVMediaTesting::snapshot(*disk).e_attributeFlags & NoFileSystem, NoFileSystem);
  EXPECT_TRUE(KVMediaTesting::snapshot(*disk).e_probedAttributes);
  EXPECT_EQ(disk->content(), "GUID_partition_scheme");
  // Eight partitions less the unformatted one, which users do not get to see.
  EXPECT_EQ(namesOf(disk->userAccessibleVolumes().value()).size(), 7u);
  EXPECT_EQ(disk->storageProxy(), disk);
}

// statvfs's figures as `stat -f` prints them: fundamental block size, total, free and available
// blocks, total and free file nodes.
std::vector<uint64_t> statF(const std::string& path) {
  // Callers index by position: 0 block size, 1 total, 2 free and 3 available blocks, 4 total and 5
  // free file nodes. Nodes in use are therefore f[4] - f[5]. Output that ends early leaves the
  // remaining figures at 0.
  std::istringstream in(qmtest::check_output({"stat", "-f", "-c", "%S %b %f %a %c %d", path}));
  std::vector<uint64_t> v(6);
  for (auto& x : v) in >> x;
  return v;
}

// `df -B1` of the path: size, used and available bytes.
std::vector<uint64_t> df(const std::string& path) {
  std::istringstream in(qmtest::check_output({"df", "-B1", "--output=size,used,avail", path}));
  std::string header;
  // The first line holds column titles and has to go before numbers can be read.
  std::getline(in, header);
  std::vector<uint64_t> v(3);
  for (auto& x : v) in >> x;
  return v;
}

// The medium is told only its mount point, block size and block count; the free space, node
// counts, label and capabilities must be found by reading the mounted volume. Two outside programs
// then judge the result: stat -f in blocks, df in bytes.
TEST_F(MediaVolumesDeviceTest, AMountedExt4VolumesSizesAgreeWithDfAndStatF) {
  QM_REQUIRE_ROOT();
  for (const char* program : {"mkfs.ext4", "df", "stat", "blkid"}) QM_REQUIRE_PROGRAM(program);
  struct Case {
    const char* what;
    std::vector<std::string> options;
    // The two expected values differ by 0x18, which is what the journal adds: 0x300 + 0x18 =
    // 0x318.
    uint32_t capabilities;
  } cases[] = {
      {"journaled", {}, 0x318},
      {"without a journal", {"-O", "^has_journal"}, 0x300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qmtest::TempDir tmp;
    const std::string image = tmp.file("ext4.img");
    qmtest::make_sparse_file(image, 64 << 20);
    std::vector<std::string> mkfs{"mkfs.ext4", "-q", "-L", "Sized"};
    mkfs.insert(mkfs.end(), c.options.begin(), c.options.end());
    // The image goes last, after the options, as mkfs.ext4 would take a further bare argument for
    // the file system's size.
    mkfs.push_back(image);
    ASSERT_EQ(qmtest::run(mkfs).status, 0);
    qmtest::LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    const std::string where = tmp.file("mnt");
    ASSERT_EQ(mkdir(where.c_str(), 0755), 0);
    // Declared after the loop device and the folder it depends on. Locals are destroyed in reverse
    // order, so the mount goes first, then the loop device, then the temporary folder.
    qmtest::Mount mount(loop.device(), where, "ext4");
    ASSERT_TRUE(mount.ok());
    // Gives the volume two folders, an empty file and one of 3,000,000 bytes, so that used space
    // and nodes differ from a fresh volume's. The sync writes out delayed data, so that the
    // readings below are taken from a settled volume.
    ASSERT_EQ(qmtest::run({"sh", "-c", "mkdir -p '" + where + "/a/b' && head -c 3000000 /dev/urandom > '" + where +
                                           "/a/file' && touch '" + where + "/a/b/empty' && sync"})
                  .status,
              0);

    auto media = registeredFromRegistry(loop.name());
    const std::vector<uint64_t> f = statF(where);
    KVMediaTesting::edit(*media, [&](State& s) {
      s.e_where = where;
      s.e_fsBlockSize = static_cast<uint32_t>(f[0]);
      s.e_blockCount = f[1];
      s.e_attributeFlags |= Mounted | VolumeWritable;
    });
    ASSERT_EQ(media->fsInfoUsingCache(false), 0);
    const State s = KVMediaTesting::snapshot(*media);
    EXPECT_EQ(s.e_volCaps, c.capabilities);
    // An ext4 volume reports only how many nodes are in use, not what they are. The count
    // therefore includes folders and the file system's own reserved nodes, well beyond the two
    // files made above, and the folder count stays 0.
    EXPECT_EQ(s.e_fileCount, f[4] - f[5]) << "every file node in use";
    EXPECT_EQ(s.e_dirCount, 0u);
    EXPECT_EQ(s.e_blockFree, f[2]);
    EXPECT_EQ(s.e_blockAvail, f[3]);
    EXPECT_EQ(s.e_volName, "Sized");
    EXPECT_EQ(media->fsType(), 0x7fff) << "only an HFS+ volume's variant is read here";
    // Blocks times block size, using the blocks open to ordinary users (f[3]) and not all free
    // ones (f[2]).
    EXPECT_EQ(media->availableSize(), f[3] * f[0]);
    EXPECT_EQ(media->fileCount(), f[4] - f[5]);

    const std::vector<uint64_t> d = df(where);
    const KVMediaSpaceInfo space = media->space();
    EXPECT_EQ(space.totalBytes, d[0]);
    // For df, used is total minus free, not total minus available. Blocks that ext4 reserves for
    // root are in neither figure, so used and available may add up to less than the total.
    EXPECT_EQ(space.usedBytes, d[1]);
    EXPECT_EQ(space.availableBytes, d[2]);
    EXPECT_EQ(space.purgeableBytes, 0u);
    EXPECT_EQ(media->usedSize(), d[1]);
    std::printf("[ sizes ] %s: df %llu/%llu/%llu, space %llu/%llu/%llu, stat -f free %llu avail %llu\n", c.what,
                (unsigned long long)d[0], (unsigned long long)d[1], (unsigned long long)d[2],
                (unsigned long long)space.totalBytes, (unsigned long long)space.usedBytes,
                (unsigned long long)space.availableBytes, (unsigned long long)f[2], (unsigned long long)f[3]);
    // The controller outlives the round, and the next loop device may get the same name. Without
    // this, the old medium would still be registered under it.
    controller()->removeMediaWithBSDName(loop.name());
  }
}

// Twelve rounds: four volume variants, each under three kinds of mounter. The mount table is a
// written file, so the test decides which device a mount claims and who serves it, while the
// header is read from a real loop device.
TEST_F(MediaVolumesDeviceTest, AMountedHFSPlusVolumeIsReadFromItsHeaderWhenItsMountNamesItsDevice) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("blkid");
  qmtest::TempDir tmp;
  const std::string source = tmp.file("source");
  // Two folders, Folder and Inner, and two files, one and two. The fixed counts near the end of
  // the test depend on exactly these.
  ASSERT_EQ(qmtest::run({"sh", "-c", "mkdir -p '" + source + "/Folder/Inner' && echo a > '" + source +
                                         "/one' && echo b > '" + source + "/Folder/two'"})
                .status,
            0);
  // No kernel driver mounts HFS+ here: the mount table names a folder of this machine as the
  // volume's mount point, which gives the mount an id that the table can list.
  const std::string where = tmp.file("mnt");
  ASSERT_EQ(mkdir(where.c_str(), 0755), 0);
  std::error_code ec;
  platform::sys::file_stat st;
  platform::sys::stat_file(where.c_str(), platform::sys::links::follow, st, ec);
  // The rows written below need the id of the mount that really holds this folder; without one
  // there is nothing to put in the table.
  ASSERT_TRUE(st.mount_id);
  struct Variant {
    const char* what;
    bool caseSensitive, journaled;
    int32_t fsType;
    // Built up from 0x200 for plain HFS+: a journal adds 0x18 and case sensitivity adds 0x100, so
    // journaled HFSX has 0x200 + 0x100 + 0x18 = 0x318.
    uint32_t capabilities;
  } variants[] = {
      {"HFS+", false, false, 3, 0x200},
      {"journaled HFS+", false, true, 4, 0x218},
      {"HFSX", true, false, 5, 0x300},
      {"journaled HFSX", true, true, 5, 0x318},
  };
  struct Mounter {
    const char* what;
    std::string type, options;
    bool readsHeader;
  } mounters[] = {
      {"the kernel", "hfsplus", "rw", true},
      {"a FUSE server of root's", "fuse.hfsplus", "rw,user_id=0,group_id=0", true},
      {"a FUSE server of another user's", "fuse.hfsplus", "rw,user_id=1000,group_id=1000", false},
  };
  // The controller reads this table afresh on every look.
  const std::string table = tmp.file("mountinfo");
  KVMediaControllerEnvironment env = environment();
  env.mountinfo = table;
  KVMediaController::setEnvironmentForTesting(env);
  for (const auto& v : variants) {
    const std::string image = tmp.file("hfs.img");
    qmtest::make_sparse_file(image, 32 << 20);
    // The image is formatted as a file before a loop device is attached to it, and each variant
    // formats the same path anew.
    ASSERT_TRUE(formatHFS(image, v.caseSensitive, v.journaled, "Recovery HD", source));
    qmtest::LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    struct stat dev {};
    ASSERT_EQ(stat(loop.device().c_str(), &dev), 0);
    // An HFS+ volume header lies 1024 bytes into the volume and takes 512 bytes.
    const std::string header = qmtest::read_range(loop.device(), 1024, 512);
    for (const auto& m : mounters) {
      SCOPED_TRACE(std::string(v.what) + " mounted by " + m.what);
      // FUSE mounts have anonymous device numbers; only their source names the device.
      const std::string number = m.type == "hfsplus" ? std::to_string(major(dev.st_rdev)) + ":" +
                                                           std::to_string(minor(dev.st_rdev))
                                                     : "0:77";
      // One row in the layout of /proc/self/mountinfo: id, parent, device number, root, mount
      // point, options, a dash, then type, source and the file system's own options. For the
      // kernel driver on the first loop device it reads like "812 1 7:0 / /tmp/x/mnt rw - hfsplus
      // /dev/loop0 rw". The FUSE server's user_id stands in the last field.
      qmtest::write_file(table, std::to_string(*st.mount_id) + " 1 " + number + " / " + where + " rw - " + m.type +
                                    " " + loop.device() + " " + m.options + "\n");

      auto media = registered(loop.name());
      // The preset type 2 is none of the expected 3, 4 or 5, so a header that was not read cannot
      // pass for one that was.
      KVMediaTesting::edit(*media, [&](State& s) {
        s.e_where = where;
        s.e_fsBlockSize = 4096;
        s.e_attributeFlags |= Mounted;
        s.e_fsType = 2;  // what the mount's kind name alone tells
      });
      // Success is expected for the refused mount as well: leaving the header unread is not an
      // error.
      ASSERT_EQ(media->fsInfoUsingCache(false), 0);
      const State s = KVMediaTesting::snapshot(*media);
      if (m.readsHeader) {
        EXPECT_EQ(s.e_volName, "Recovery HD") << "the label, as the volume's description gives it";
        EXPECT_EQ(s.e_fsType, v.fsType);
        EXPECT_EQ(s.e_volCaps, v.capabilities);
        // The header's own counts (the journal's two files among the files).
        EXPECT_EQ(s.e_fileCount, qmtest::be32(header, 32));
        EXPECT_EQ(s.e_dirCount, qmtest::be32(header, 36));
        // Fixed numbers besides the header's own, so that a wrongly written header is noticed too.
        // The root folder is not counted, which leaves Folder and Inner.
        EXPECT_EQ(s.e_dirCount, 2u);
        EXPECT_EQ(s.e_fileCount, v.journaled ? 4u : 2u);
      } else {
        // Anyone may name any device as a FUSE mount's source: nothing is read from it.
        EXPECT_EQ(s.e_volName, std::nullopt);
        EXPECT_EQ(s.e_fsType, 2);
        EXPECT_EQ(s.e_volCaps, 0u);
        EXPECT_EQ(s.e_dirCount, 0u);
      }
    }
  }
}

// One ext4 volume is mounted at the first folder and bound from there to the second. The same
// device must count as public when seen at its own mount point and as private at the bound one.
TEST_F(MediaVolumesDeviceTest, ABindMountOfAVolumeIsKeptFromUsers) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("mkfs.ext4");
  qmtest::TempDir tmp;
  const std::string image = tmp.file("ext4.img");
  qmtest::make_sparse_file(image, 32 << 20);
  ASSERT_EQ(qmtest::run({"mkfs.ext4", "-q", image}).status, 0);
  qmtest::LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  const std::string first = tmp.file("first"), second = tmp.file("second");
  ASSERT_EQ(mkdir(first.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(second.c_str(), 0755), 0);
  qmtest::Mount own(loop.device(), first, "ext4");
  ASSERT_TRUE(own.ok());
  // The bind covers the whole volume, so both mounts show the same device and the same root
  // folder; neither of these tells them apart. The order matters as well: the volume's own mount
  // has to exist before it can be bound.
  qmtest::Mount bound(first, second, "", "bind");
  ASSERT_TRUE(bound.ok());
  struct Case {
    std::string where;
    bool isPrivate;
  } cases[] = {{first, false}, {second, true}};
  for (const auto& c : cases) {
    auto media = registered(loop.name());
    KVMediaTesting::edit(*media, [&](State& s) {
      s.e_where = c.where;
      s.e_fsType = 1;
      s.e_attributeFlags |= Mounted | VolumeWritable;
    });
    // Capturing starts after the state is set, so the first record is the one written by the
    // privacy check on the next line. Only that first record is compared.
    qmtest::RecordCapture records;
    EXPECT_EQ(media->isFilesystemPrivate(), c.isPrivate) << c.where;
    EXPECT_EQ(media->userAccessible(), !c.isPrivate) << c.where;
    EXPECT_EQ(records.texts().front(), (c.isPrivate ? "DontBrowse: " : "public: ") + media->description());
  }
}

}  // namespace
