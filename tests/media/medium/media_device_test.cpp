// Media of this machine's own devices: loop devices holding GPT and MBR disks with ext4, FAT and
// HFS+ volumes, as KVMedia reports them, against blkid, sfdisk, lsblk and findmnt; the mount
// state of an ext4 volume mounted with mount(8), which the controller follows on its own thread;
// the same image attached twice; and the root disk, read only. None of these drives reports
// SMART state, and none says anything about it.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/medium/ata_smart_status.h"
#include "media/medium/media.h"
#include "media/medium/media_attributes.h"
#include "platform/diskarb/description_keys.h"
#include "platform/diskarb/volume_description.h"
#include "platform/filesystem_kind.h"
#include "platform/iokit/registry.h"
#include "platform/runtime/run_loop.h"
#include "platform/sys/mount_table.h"
#include "platform/sys/mounted_device.h"
#include "tests/media/live_registry.h"
#include "tests/media/media_fakes.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/mount.h"
#include "tests/support/oracle_tools.h"
#include "tests/support/partition_oracles.h"
#include "tests/support/record_capture.h"
#include "tests/support/root_device.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/volume_disk.h"

namespace {

using platform::Value;
namespace da = platform::diskarb;

// 67,108,864 bytes. The disks below with three partitions give 16 MiB to each of the first two and
// leave the rest to the last, which states no size.
constexpr uint64_t imageSize = 64 << 20;

// The device's size as lsblk reads it from sysfs (without opening the device).
uint64_t lsblkBytes(const std::string& device) {
  // The options ask for plain bytes (-b), the device without its partitions (-d) and no heading
  // (-n), so the output is a single number.
  const std::string size = qmtest::check_output_trimmed({"lsblk", "-b", "-d", "-n", "-o", "SIZE", device});
  // std::stoull throws on an empty string. Returning 0 lets the caller's comparison fail with a
  // readable message instead.
  return size.empty() ? 0 : std::stoull(size);
}

// The records of a capture at the error and warning levels.
std::vector<std::string> complaints(const qmtest::RecordCapture& records) {
  // Lower numbers are more severe here, so the test for level 2 or less keeps errors and warnings
  // and drops the ordinary records.
  std::vector<std::string> out;
  for (const qmtest::LogRecord& r : records.records())
    if (r.level <= 2) out.push_back(r.text);
  return out;
}

// `findmnt` of a device: its first mount's target, type, size in bytes and options.
struct FindmntRow {
  std::string target, fsType, options;
  uint64_t size = 0;
};
FindmntRow findmnt(const std::string& device) {
  // Raw output (-r) escapes blanks inside a field, so the stream extraction below can split on
  // white space; -b gives the size as a plain number and -f stops at the first mount.
  const std::string line =
      qmtest::check_output_trimmed({"findmnt", "-n", "-b", "-r", "-f", "-o", "TARGET,FSTYPE,SIZE,OPTIONS", device});
  // If the device is not mounted the line is empty and extraction fails at once, leaving empty
  // strings, which no comparison with a mounted volume can match.
  FindmntRow row;
  std::istringstream in(line);
  in >> row.target >> row.fsType >> row.size >> row.options;
  return row;
}

// Each test fills image_, attaches it as loop_ and asks mediaOf() or checkDisk() about the result.
// The tools are required up front, because their output is what the media are compared with.
class LiveMedia : public MediaControllerTest {
 protected:
  void SetUp() override {
    QM_REQUIRE_ROOT();
    for (const char* program : {"sfdisk", "blkid", "lsblk", "findmnt", "mkfs.vfat", "mkfs.ext4"})
      QM_REQUIRE_PROGRAM(program);
    // The blank in the name is deliberate material for the virtualLocation() check, which compares
    // the whole path.
    image_ = dir_.file("disk image.img");
  }

  // The media of a loop device, made by the shared controller over the machine's registry: the
  // disk, then its partitions.
  KVMediaList mediaOf(const qmtest::LoopDevice& loop, int partitions) {
    // Partitions of a loop device take a "p" before their number: loop3 with two partitions gives
    // loop3, loop3p1 and loop3p2.
    std::vector<std::string> names{loop.name()};
    for (int n = 1; n <= partitions; ++n) names.push_back(loop.name() + "p" + std::to_string(n));
    KVMediaList made;
    for (const std::string& name : names) {
      platform::iokit::Entry entry = platform::iokit::Registry::system().media_entry(name);
      EXPECT_NE(entry, nullptr) << name;
      // A missing entry is recorded as a failure and skipped, so the list can come back short.
      // Callers check its size before they index it.
      if (!entry) continue;
      // Looks for a medium the controller already has and creates one only if there is none, so
      // that one device does not get two objects.
      std::shared_ptr<KVMedia> media = controller()->mediaWithBSDName(name);
      if (!media) media = controller()->createMediaWithIOService(entry, entry->properties());
      EXPECT_NE(media, nullptr) << name;
      if (media) made.push_back(media);
    }
    return made;
  }

  // Every medium of the disk against the tools, and the volume descriptions against blkid.
  void checkDisk(const std::vector<qmtest::PartitionVolume>& volumes, const std::vector<std::string>& kinds) {
    // Position 0 is the disk and position i + 1 belongs to volumes[i]; the two size assertions
    // make that indexing valid for the media and for sfdisk's partitions.
    const KVMediaList media = mediaOf(*loop_, static_cast<int>(volumes.size()));
    ASSERT_EQ(media.size(), volumes.size() + 1);
    const qmtest::SfdiskDump dump = qmtest::sfdisk_dump(loop_->device());
    ASSERT_EQ(dump.partitions.size(), volumes.size());
    const bool gpt = dump.label == "gpt";
    const std::shared_ptr<KVMedia>& disk = media[0];

    EXPECT_EQ(disk->ioRegistryName(), "Disk Image Media");
    // Bus and type are separate parts of one transport number, so they are joined before the
    // comparison. Partitions must report the same value as their disk.
    EXPECT_EQ(disk->transportBus() | disk->transportType(), 0x2004u);
    EXPECT_EQ(disk->transportName(), "Disk Image");
    // canonical() resolves links in the temporary folder's path, so the medium is held to the
    // resolved path of the image.
    EXPECT_EQ(disk->virtualLocation(), std::filesystem::canonical(image_).string());
    EXPECT_EQ(disk->size(), lsblkBytes(loop_->device()));
    EXPECT_EQ(disk->blockSize(), dump.sector_size);
    EXPECT_TRUE(disk->isWholeDisk());
    EXPECT_FALSE(disk->isLeafDisk());
    EXPECT_TRUE(disk->isEjectable());
    EXPECT_TRUE(disk->isMediaWritable());
    EXPECT_FALSE(disk->canMount()) << "a partition table";
    EXPECT_EQ(disk->parent(), nullptr);
    const std::vector<std::string> names = namesOf(media);
    // Skips the disk's own name; the children must be exactly the partitions, in order. No list at
    // all is compared as an empty one and fails the same way.
    EXPECT_EQ(namesOf(disk->children().value_or(KVMediaList())), std::vector<std::string>(names.begin() + 1, names.end()));

    for (size_t i = 0; i < volumes.size(); ++i) {
      const std::shared_ptr<KVMedia>& part = media[i + 1];
      const qmtest::OraclePartition& p = dump.partitions[i];
      const std::string device = "/dev/" + part->bsdName();
      SCOPED_TRACE(part->bsdName());
      // A GUID table stores a name for each partition. An MBR table has no such field, so the
      // medium is named by its number, as in "Untitled 1".
      EXPECT_EQ(part->ioRegistryName(), gpt ? p.name : "Untitled " + std::to_string(p.number));
      // sfdisk counts in sectors: with 512-byte sectors, a 16 MiB partition is 32,768 sectors, or
      // 16,777,216 bytes. lsblk then confirms the number from the kernel's side.
      EXPECT_EQ(part->size(), p.size * dump.sector_size);
      EXPECT_EQ(part->size(), lsblkBytes(device));
      EXPECT_EQ(part->transportBus() | part->transportType(), 0x2004u);
      EXPECT_EQ(part->parent(), disk);
      EXPECT_TRUE(part->isLeafDisk());
      EXPECT_TRUE(part->isMediaWritable());
      EXPECT_TRUE(part->canMount());
      EXPECT_FALSE(part->isMounted());
      // The image path belongs to the whole disk only, although the partitions share its
      // transport.
      EXPECT_EQ(part->virtualLocation(), std::nullopt);
      EXPECT_FALSE(part->valueForUndefinedKey(KVMediaSuppressGUIKey).has_value()) << "a visible image";

      // The disk service's description of the volume, against blkid.
      std::error_code ec;
      std::optional<platform::Dictionary> description = da::copy_description(part->bsdName(), ec);
      ASSERT_TRUE(description) << ec.message();
      // Not const, because operator[] below inserts an empty string for a tag blkid did not print.
      // A volume without a label thus compares as "" on both sides.
      std::map<std::string, std::string> blkid = qmtest::blkid_probe(device);
      EXPECT_EQ(blkid["TYPE"], volumes[i].format == "hfsplus" ? "hfsplus" : volumes[i].format);
      // Kinds are coarser than blkid's types: ext4 is expected as "ext3" and vfat as "msdos". The
      // next check holds the shared mapping function to the same answer.
      EXPECT_EQ(description->at(da::kDADiskDescriptionVolumeKindKey), Value(kinds[i]));
      EXPECT_EQ(platform::filesystem_kind(blkid["TYPE"]), kinds[i]);
      const Value* label = platform::find(*description, da::kDADiskDescriptionVolumeNameKey);
      EXPECT_EQ(label ? label->string_or("") : std::string(), blkid["LABEL"]);
      // The key must be absent, not empty, while the volume is not mounted.
      EXPECT_EQ(platform::find(*description, da::kDADiskDescriptionVolumePathKey), nullptr);
    }
  }

  qmtest::TempDir dir_;
  std::string image_;
  // Declared after dir_, so it is destroyed first and the loop device goes before the folder that
  // holds its image.
  std::unique_ptr<qmtest::LoopDevice> loop_;
};

// The expected kinds are listed in partition order and have to be kept in step with `volumes`.
TEST_F(LiveMedia, GptDiskAsKVMediaReportsIt) {
  const std::vector<qmtest::PartitionVolume> volumes = {
      {"size=16MiB, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name=\"Linux Data\"", "ext4"},
      {"size=16MiB, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=\"Shared Files\"", "vfat"},
      {"type=48465300-0000-11AA-AA11-00306543ECAC, name=\"Mac Volume\"", "hfsplus"},
  };
  loop_ = qmtest::make_volume_disk(image_, imageSize, "gpt", volumes);
  // A failed ASSERT inside a helper returns from that helper only, so the test has to stop itself
  // before it uses an incomplete disk.
  if (HasFatalFailure()) return;
  checkDisk(volumes, {"ext3", "msdos", "hfs"});
}

// The same three file systems under an MBR table, where types are short hexadecimal codes and no
// names are given, so checkDisk() takes its "Untitled" branch.
TEST_F(LiveMedia, MbrDiskAsKVMediaReportsIt) {
  const std::vector<qmtest::PartitionVolume> volumes = {
      {"size=16MiB, type=c", "vfat"},
      {"size=16MiB, type=83", "ext4"},
      {"type=af", "hfsplus"},
  };
  loop_ = qmtest::make_volume_disk(image_, imageSize, "dos", volumes);
  if (HasFatalFailure()) return;
  checkDisk(volumes, {"msdos", "ext3", "hfs"});
}

// The controller of the tool, on this machine's own events: mount(8), a remount and umount(8),
// made by another program, reach the medium through the monitor thread, with nothing that
// re-reads the mount table on the test's behalf.
using LiveMountState = LiveRegistryTest;

// Follows one volume through mount, remount to read only and unmount. Size is part of the state:
// while mounted it is the file system's size as findmnt gives it, and afterwards it must return to
// the device's size.
TEST_F(LiveMountState, MountStateFollowsTheMountTable) {
  QM_REQUIRE_ROOT();
  for (const char* program : {"sfdisk", "partx", "findmnt", "mkfs.ext4"}) QM_REQUIRE_PROGRAM(program);
  qmtest::TempDir dir;
  const std::unique_ptr<qmtest::LoopDevice> loop =
      qmtest::make_volume_disk(dir.file("disk image.img"), imageSize, "gpt", {{"name=\"Linux Data\"", "ext4"}});
  if (HasFatalFailure()) return;
  const std::string device = loop->partition(1);
  const std::shared_ptr<KVMedia> volume = registeredMedium(loop->name() + "p1");
  ASSERT_NE(volume, nullptr);
  ASSERT_FALSE(volume->isMounted());
  // Kept for the last checks, because size() gives a different number while the volume is mounted.
  const uint64_t deviceSize = volume->size();
  const std::string where = dir.file("mounted");
  ASSERT_EQ(mkdir(where.c_str(), 0755), 0);
  {
    // Lives in a block of its own: leaving the block ends the mount, and the checks after it wait
    // for that.
    qmtest::Mount mount(device, where, "ext4");
    ASSERT_TRUE(mount.ok());
    // The change arrives from another thread, so the test waits for it. It stops if nothing comes,
    // since the checks below dereference the mount point.
    ASSERT_TRUE(runUntil([&] { return volume->isMounted(); })) << "the mount never reached the medium";
    const FindmntRow row = findmnt(device);
    EXPECT_EQ(volume->mountPoint(), row.target);
    EXPECT_EQ(row.fsType, "ext4");
    // The code goes through the kind name: ext4 maps to "ext3", whose code is the Ext3 value
    // checked on the next line.
    EXPECT_EQ(volume->fsType(), platform::filesystem_code(platform::filesystem_kind(row.fsType)));
    EXPECT_EQ(volume->fsType(), KVMediaFSType::Ext3);
    EXPECT_EQ(volume->size(), row.size);
    // Widened before multiplying, so the product is computed in 64 bits whatever the width of the
    // two getters.
    EXPECT_EQ(uint64_t{volume->blockSize()} * volume->blockCount(), row.size);
    EXPECT_TRUE(volume->isWritable());
    // rfind with position 0 can match only at the start, so this asks whether the options begin
    // with "rw".
    EXPECT_EQ(row.options.rfind("rw", 0), 0u);
    EXPECT_TRUE(volume->hasPermissions());
    // The disk service names the same mount, and so does the registry's lookup by path.
    std::error_code ec;
    std::optional<platform::Dictionary> description = da::copy_description(volume->bsdName(), ec);
    ASSERT_TRUE(description) << ec.message();
    EXPECT_EQ(description->at(da::kDADiskDescriptionVolumePathKey), Value(*volume->mountPoint()));
    EXPECT_EQ(controller_->mediaMountedAtPath(*volume->mountPoint()), volume);

    ASSERT_TRUE(mount.remount("ro"));
    EXPECT_TRUE(runUntil([&] { return !volume->isWritable(); })) << "the remount never reached the medium";
    EXPECT_EQ(findmnt(device).options.rfind("ro", 0), 0u);
    // A remount must change writability alone and not pass through as an unmount.
    EXPECT_TRUE(volume->isMounted());
  }
  EXPECT_TRUE(runUntil([&] { return !volume->isMounted(); })) << "the unmount never reached the medium";
  EXPECT_EQ(volume->mountPoint(), std::nullopt);
  EXPECT_EQ(volume->size(), deviceSize);
  EXPECT_EQ(controller_->mediaMountedAtPath(where), nullptr);
}

// The names have to come from what the image holds and not from the loop device's number, so two
// attachments of one image must agree.
TEST_F(LiveMedia, TheSameImageAttachedTwiceHasTheSameRegistryNames) {
  loop_ = qmtest::make_volume_disk(image_, imageSize, "gpt",
                                   {{"size=16MiB, name=\"First\"", "ext4"}, {"name=\"Second\"", "vfat"}});
  if (HasFatalFailure()) return;
  qmtest::LoopDevice again(image_, 0, true);
  ASSERT_TRUE(again.ok());
  // Without two distinct devices the final comparison would hold a disk against itself.
  ASSERT_NE(again.name(), loop_->name());
  auto registryNames = [](const KVMediaList& media) {
    std::vector<std::string> names;
    for (const auto& m : media) names.push_back(m->ioRegistryName().value_or("(none)"));
    return names;
  };
  const std::vector<std::string> first = registryNames(mediaOf(*loop_, 2));
  EXPECT_EQ(first, (std::vector<std::string>{"Disk Image Media", "First", "Second"}));
  EXPECT_EQ(registryNames(mediaOf(again, 2)), first);
}

TEST_F(LiveMedia, ALoopDiskHasNoSMARTStateAndSaysNothingAboutIt) {
  loop_ = qmtest::make_volume_disk(image_, imageSize, "gpt", {{"name=\"Only\"", "ext4"}});
  if (HasFatalFailure()) return;
  // Both captures start before the media are made, so complaints during creation count as well as
  // those from the SMART calls.
  qmtest::RecordCapture records;
  qmtest::StderrCapture err;
  const KVMediaList media = mediaOf(*loop_, 1);
  ASSERT_EQ(media.size(), 2u);
  for (const auto& m : media) {
    EXPECT_EQ(m->copySMARTIOService(), nullptr) << m->bsdName();
    m->setNotSMART();
    EXPECT_FALSE(m->isSMART());
  }
  // A device without SMART gives status -1 with valid 0, and has to do so without a word on stderr
  // or a warning in the log.
  KV::SMARTReading reading = KV::read_ata_smart_status(media[0]->copyIOService());
  EXPECT_EQ(reading.status, -1);
  EXPECT_EQ(reading.valid, 0);
  EXPECT_EQ(err.finish(), "");
  EXPECT_EQ(complaints(records), std::vector<std::string>{});
}

// Nothing asks the registry for the disk list here: the notices come from the monitor thread's
// own watch of the mount table, which sees each change once. The test waits for each notice
// itself; the bound is one that only a lost notice reaches, however slow the machine.
using LiveRegistry = LiveRegistryTest;

TEST_F(LiveRegistry, MountsAndUnmountsByAnotherProgramAreNoticed) {
  QM_REQUIRE_ROOT();
  for (const char* program : {"sfdisk", "mkfs.ext4", "mount", "umount"}) QM_REQUIRE_PROGRAM(program);
  qmtest::TempDir dir;
  std::unique_ptr<qmtest::LoopDevice> loop =
      qmtest::make_volume_disk(dir.file("disk.img"), imageSize, "gpt", {{"name=\"Data\"", "ext4"}});
  if (HasFatalFailure()) return;
  const std::string volume = loop->name() + "p1";
  const std::string where = dir.file("mounted");
  ASSERT_EQ(mkdir(where.c_str(), 0755), 0);

  // Set up before the mount, so that a notice arriving early is not lost.
  NotificationRecorder recorder;
  const std::shared_ptr<KVMedia> medium = registeredMedium(volume);
  ASSERT_NE(medium, nullptr) << "the volume never appeared";
  // Returns a predicate for runUntil(). The inner lambda copies `name`, whose temporary is gone by
  // the time the predicate runs; the recorder and `volume` live to the end of the test and are
  // taken by reference. A match is an entry such as "KVMediaNotificationMounted loop3p1".
  auto noticed = [&](const std::string& name) {
    return [&, name] {
      const std::vector<std::string> seen = recorder.summary();
      return std::find(seen.begin(), seen.end(), name + " " + volume) != seen.end();
    };
  };
  {
    // The block's end unmounts the volume, which is the event the last wait looks for.
    qmtest::Mount mount(loop->partition(1), where, "ext4");
    ASSERT_TRUE(mount.ok());
    EXPECT_TRUE(runUntil(noticed("KVMediaNotificationMounted"))) << "no Mounted notice";
    EXPECT_TRUE(medium->isMounted());
  }
  EXPECT_TRUE(runUntil(noticed("KVMediaNotificationUnmounted"))) << "no Unmounted notice";
  EXPECT_FALSE(medium->isMounted());
}

// Runs against whatever disk holds "/", so expectations come from lsblk and sysfs, or say only
// what the names must not be. Nothing here mounts or writes to the disk.
TEST_F(MediaControllerTest, TheRootDiskAsKVMediaReportsItReadOnly) {
  const std::string name = qmtest::root_device_name();
  QM_REQUIRE(!name.empty(), "\"/\" on a block device");
  QM_REQUIRE_PROGRAM("lsblk");
  qmtest::RecordCapture records;
  qmtest::StderrCapture err;
  platform::iokit::Entry entry = platform::iokit::Registry::system().media_entry(name);
  ASSERT_NE(entry, nullptr);
  std::shared_ptr<KVMedia> media = controller()->createMediaWithIOService(entry, entry->properties());
  ASSERT_NE(media, nullptr);
  // "/" may lie on a partition or directly on a whole disk; in the second case both names refer to
  // the same medium.
  std::shared_ptr<KVMedia> disk = media->isWholeDisk() ? media : media->parent();
  ASSERT_NE(disk, nullptr);

  EXPECT_EQ(media->size(), lsblkBytes("/dev/" + name));
  EXPECT_NE(media->ioRegistryName(), name);
  EXPECT_NE(disk->ioRegistryName(), disk->bsdName());
  EXPECT_FALSE(media->valueForUndefinedKey(KVMediaSuppressGUIKey).has_value());
  // The link's last component names the bus, for example "virtio". Exact transport and name values
  // are checked only there, as other machines have other hardware.
  const std::string subsystem = std::filesystem::canonical("/sys/class/block/" + disk->bsdName() + "/device/subsystem");
  if (subsystem.substr(subsystem.rfind('/') + 1) == "virtio") {
    EXPECT_EQ(disk->transportBus() | disk->transportType(), 0x80000001u);
    EXPECT_EQ(media->transportBus() | media->transportType(), 0x80000001u);
    EXPECT_EQ(disk->transportName(), "Unknown");
    EXPECT_EQ(disk->ioRegistryName(), "Virtio Media");
    EXPECT_EQ(disk->copySMARTIOService(), nullptr);
    KV::SMARTReading reading = KV::read_ata_smart_status(disk->copyIOService());
    EXPECT_EQ(reading.status, -1);
    EXPECT_EQ(reading.valid, 0);
  }
  // The system's disk is never offered: the medium of "/" and all it lives on are restricted.
  media->setRestrictedDeviceAndAncestors();
  EXPECT_TRUE(media->restrictedDevice());
  // Set through the medium of "/", the restriction has to reach the parent disk, or the whole disk
  // could still be chosen.
  EXPECT_TRUE(disk->restrictedDevice());
  EXPECT_EQ(err.finish(), "");
  EXPECT_EQ(complaints(records), std::vector<std::string>{});
}

}  // namespace
