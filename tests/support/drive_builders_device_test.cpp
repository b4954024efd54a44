// The drives of the tool's chain on loop devices, read back by independent tools: sfdisk and
// sgdisk (tables, names, types), lsblk (sizes), blkid (file systems and labels), mount(8) for
// the ext4 volumes, 7zz and the HFS+ checker for the HFS+ ones, Python for the backup table; and
// nothing left attached or mounted afterwards, also when a build fails half-way.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/device_mounts_guard.h"
#include "tests/support/environment.h"
#include "tests/support/hfs_checker.h"
#include "tests/support/mount.h"
#include "tests/support/oracle_tools.h"
#include "tests/support/partition_oracles.h"
#include "tests/support/plist_files.h"
#include "tests/support/prepared_drive.h"
#include "tests/support/python.h"
#include "tests/support/recovery_image.h"
#include "tests/support/source_disk.h"
#include "tests/support/temp_dir.h"

namespace qmtest {
namespace {

// GPT partition types, compared as text with the types in the dumped table.
constexpr const char* kLinuxDataType = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
constexpr const char* kHfsPlusType = "48465300-0000-11AA-AA11-00306543ECAC";
constexpr const char* kEfiType = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
// Without a leading slash, so that it can follow a mount folder as well as the volume label that
// starts a path inside 7zz's view of a partition.
const std::string kImagePath = std::string(kRecoveryImageFolder) + "/" + kRecoveryImageName;

// Loop devices that still have `file` as their backing file.
std::string attachments_of(const std::string& file) { return run({"losetup", "-j", file}).out; }

// Bytes, no heading and no child devices: the output is a single number that stoull can take, even
// for a disk with partitions.
uint64_t lsblk_size(const std::string& device) {
  return std::stoull(check_output_trimmed({"lsblk", "-bdno", "SIZE", device}));
}

bool is_mount_point(const std::string& folder) { return run({"findmnt", "--mountpoint", folder}).status == 0; }

// The names of the used entries of the primary and of the backup table, one line each (the names
// separated by '\x1f'), read with Python.
std::string gpt_names_both_tables(const std::string& device) {
  // Sectors are taken as 512 bytes. The primary header in sector 1 gives the backup header's
  // sector at byte 32; each header then leads to its own entries through byte 72 (their first
  // sector) and byte 80 (count and entry size). An entry with a type of 16 zero bytes is unused
  // and left out. Names are UTF-16 in bytes 56 to 127, cut at the first NUL. The device path comes
  // in on standard input.
  return python(R"(
import struct, sys
def names(f, lba):
    f.seek(lba * 512)
    header = f.read(92)
    entries_lba, = struct.unpack_from('<Q', header, 72)
    count, size = struct.unpack_from('<II', header, 80)
    f.seek(entries_lba * 512)
    table = f.read(count * size)
    entries = [table[i * size:(i + 1) * size] for i in range(count)]
    return [e[56:128].decode('utf-16le').split('\0')[0] for e in entries if e[:16] != bytes(16)]
for line in sys.stdin:
    with open(line.rstrip('\n'), 'rb') as f:
        f.seek(512)
        backup_lba, = struct.unpack_from('<Q', f.read(92), 32)
        print('\x1f'.join(names(f, 1)))
        print('\x1f'.join(names(f, backup_lba)))
)",
                device + "\n");
}

// The recovery image is made once and shared by the tests, which only read it. dir_ belongs to the
// fixture object, which googletest makes anew for each test, so disk files and mount folders of
// one test do not meet those of another.
class DriveBuildersTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    image_dir_ = new TempDir;
    make_recovery_image(image(), {.disk_size = 24ull << 20});
  }
  static void TearDownTestSuite() {
    delete image_dir_;
    image_dir_ = nullptr;
  }
  // Runs before each test body, since the tests below attach loop devices and mount volumes.
  void SetUp() override {
    QM_REQUIRE_ROOT();
    for (const char* program : {"sgdisk", "sfdisk", "7zz", "mkfs.ext4", "losetup", "partx"}) QM_REQUIRE_PROGRAM(program);
  }
  static std::string image() { return image_dir_->file("BaseSystem.dmg"); }

  static TempDir* image_dir_;
  TempDir dir_;
};

TempDir* DriveBuildersTest::image_dir_ = nullptr;

// Each case builds a disk with one partition and looks at it from outside: first the table, then
// the size and the file system, then the image itself. The way to the image depends on the volume:
// through the mount that the builder made, through a read-only mount made here, or through 7zz
// without mounting.
TEST_F(DriveBuildersTest, SourceDiskHoldsTheImageOnEachKindOfVolumeTheSearchMeets) {
  struct Case {
    const char* name;
    SourcePartition partition;
    const char* fs_type;
    const char* gpt_type;
  } cases[] = {
      {"a mounted ext4 volume", mounted_volume(dir_.file("archive")), "ext4", kLinuxDataType},
      {"a medium named Recovery HD", recovery_medium(), "ext4", kLinuxDataType},
      {"a small unmounted HFS+ partition", small_hfs_partition(), "hfsplus", kHfsPlusType},
      {"an HFS+ partition one sector over the probe limit", large_hfs_partition(), "hfsplus", kHfsPlusType},
  };
  // Contents are compared inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of binary
  // data on a mismatch.
  const std::string image_bytes = read_file(image());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string disk_file = dir_.file("source.img");
    {
      // The inner block ends the disk's life before the checks below it, which look for leftovers
      // of the same file. The next case can then use the file name again.
      SourceDisk disk(disk_file, {.image = image(), .partitions = {c.partition}});
      const std::string partition = disk.partition(1);
      SfdiskDump table = sfdisk_dump(disk.device());
      // Stops here on a wrong count, as the next lines index the first entry.
      ASSERT_EQ(table.partitions.size(), 1u);
      EXPECT_EQ(table.partitions[0].name, c.partition.gpt_name);
      EXPECT_EQ(table.partitions[0].type, c.gpt_type);
      EXPECT_EQ(lsblk_size(partition), c.partition.size);
      // Both sides must agree: a partition of the large HFS+ case's size lies over the limit, one
      // of another size lies within it.
      EXPECT_EQ(lsblk_size(partition) <= kProbedPartitionLimit, c.partition.size != large_hfs_partition().size);
      std::map<std::string, std::string> probe = blkid_probe(partition);
      // Indexing the map yields an empty string for a tag that blkid did not report, so a missing
      // TYPE shows as a plain mismatch.
      EXPECT_EQ(probe["TYPE"], c.fs_type);
      EXPECT_EQ(probe["LABEL"], c.partition.label);

      const std::vector<std::string> mounts = mount_points_of(partition);
      if (!c.partition.mount_at.empty()) {
        EXPECT_EQ(mounts, std::vector<std::string>{c.partition.mount_at});
        EXPECT_TRUE(read_file(c.partition.mount_at + "/" + kImagePath) == image_bytes);
      } else if (c.partition.format == SourceFormat::ext4) {
        // Only the builder's own mounts count here, so this is checked before the test mounts the
        // volume for itself.
        EXPECT_TRUE(mounts.empty());
        make_folders(dir_.file("look"));
        // Read-only, so that looking does not alter the volume. The object ends with this branch,
        // before the disk under it.
        Mount look(partition, dir_.file("look"), "", "ro");
        ASSERT_TRUE(look.ok());
        EXPECT_TRUE(read_file(dir_.file("look/") + kImagePath) == image_bytes);
      } else {
        EXPECT_TRUE(mounts.empty());
        EXPECT_EQ(describe(check_hfsplus(partition)), "");
        // An HFS+ volume header starts 1024 bytes into the volume, and these two bytes are its
        // signature.
        EXPECT_EQ(read_range(partition, 1024, 2), "H+");
        EXPECT_TRUE(check_output({"7zz", "e", "-so", partition, c.partition.label + "/" + kImagePath}) == image_bytes);
      }
    }
    EXPECT_EQ(attachments_of(disk_file), "");
    if (!c.partition.mount_at.empty()) {
      // The folder may stay behind; what counts is that nothing is mounted on it any more.
      EXPECT_FALSE(is_mount_point(c.partition.mount_at));
    }
  }
}

// Of two partitions only the second may carry the image, although the disk is given one. The first
// is opened by a mount and the second by 7zz, as their file systems ask.
TEST_F(DriveBuildersTest, SourceDiskPutsTheImageOnlyWhereAsked) {
  SourcePartition empty_medium = recovery_medium();
  empty_medium.holds_image = false;
  SourceDisk disk(dir_.file("source.img"), {.image = image(), .partitions = {empty_medium, small_hfs_partition()}});
  SfdiskDump table = sfdisk_dump(disk.device());
  ASSERT_EQ(table.partitions.size(), 2u);
  EXPECT_EQ(table.partitions[1].name, "Boot Tools");

  make_folders(dir_.file("look"));
  Mount look(disk.partition(1), dir_.file("look"), "", "ro");
  ASSERT_TRUE(look.ok());
  // Even the folder must be missing, not just the image in it.
  EXPECT_FALSE(path_exists(dir_.file("look/") + kRecoveryImageFolder));
  SevenZipListing listing = sevenzip_list(disk.partition(2));
  // The listing keeps file sizes as text, hence the conversion.
  EXPECT_EQ(listing.tree[kImagePath], std::to_string(file_size(image())));
}

// Covers refusals of the request itself (invalid_argument) and failures while the drive is being
// built (runtime_error). Constructors that throw run no destructor of their own class, so the
// builders have to undo a half-made drive by other means.
TEST_F(DriveBuildersTest, AFailedBuildLeavesNothingAttached) {
  const std::string disk_file = dir_.file("source.img");
  SourcePartition mounted_hfs = small_hfs_partition();
  // A mount folder is asked for on an HFS+ partition, which the builder takes as an invalid
  // request.
  mounted_hfs.mount_at = dir_.file("hfs");
  EXPECT_THROW(SourceDisk(disk_file, {.image = image(), .partitions = {mounted_hfs}}), std::invalid_argument);
  // The partition is to hold the image, but no image is named.
  EXPECT_THROW(SourceDisk(disk_file, {.partitions = {recovery_medium()}}), std::invalid_argument);
  // The mount fails after the disk was attached: the disk goes again.
  write_file(dir_.file("a file"), "");
  EXPECT_THROW(SourceDisk(disk_file, {.image = image(), .partitions = {mounted_volume(dir_.file("a file/below"))}}),
               std::runtime_error);
  // The three attempts above share one disk file, so this single look covers them together.
  EXPECT_EQ(attachments_of(disk_file), "");
  // partitionDisk refuses a drive too small for its 3GB volume.
  EXPECT_THROW(PreparedDrive(dir_.file("drive.img"), {.size = 1ull << 30}), std::runtime_error);
  EXPECT_EQ(attachments_of(dir_.file("drive.img")), "");
}

// Reads the same drive with several tools, so that a mistake in one reader does not hide one in
// the builder. The cases vary the number of partitions and whether the backup table agrees with
// the primary one.
TEST_F(DriveBuildersTest, PreparedDriveIsLaidOutAndMarkedAsTheDesktopApplicationDoesIt) {
  struct Case {
    const char* name;
    PreparedDriveLayout layout;
  } cases[] = {
      {"three partitions", {}},
      {"ten partitions", {.partitions = 10}},
      {"a backup table that keeps the old name", {.backup_differs = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string disk_file = dir_.file("drive.img");
    {
      PreparedDrive drive(disk_file, c.layout);
      SfdiskDump table = sfdisk_dump(drive.device());
      ASSERT_EQ(table.partitions.size(), c.layout.partitions);
      std::vector<std::string> names;
      for (const OraclePartition& p : table.partitions) {
        names.push_back(p.name);
        EXPECT_EQ(p.type, p.number == 1 ? kEfiType : kHfsPlusType) << p.number;
      }
      std::vector<std::string> expected = {"EFI System Partition", kPreparedBootEntryName, kPreparedDestEntryName};
      // Ten partitions add "Extra 4" to "Extra 10"; three add nothing.
      for (unsigned n = 4; n <= c.layout.partitions; ++n) expected.push_back("Extra " + std::to_string(n));
      EXPECT_EQ(names, expected);
      std::vector<OraclePartition> listed = sgdisk_print(drive.device());
      ASSERT_EQ(listed.size(), c.layout.partitions);
      // sgdisk shows types as its own short codes, so this checks the same types through a second
      // reader.
      for (const OraclePartition& p : listed) EXPECT_EQ(p.type, p.number == 1 ? "EF00" : "AF00") << p.number;
      // The first size is binary, 209,715,200 bytes. The second is decimal: 3,000,000,000 bytes,
      // which is exactly 5,859,375 sectors of 512 bytes.
      EXPECT_EQ(lsblk_size(drive.partition(1)), 200ull << 20);
      EXPECT_EQ(lsblk_size(drive.partition(2)), 3000000000ull);

      // Builds the text that gpt_names_both_tables should print: names joined by the separator,
      // one line for each table.
      std::string primary, backup;
      for (const std::string& name : expected) primary += (primary.empty() ? "" : "\x1f") + name;
      backup = primary;
      // Only the backup line gets the other name. The length given here has to be that of the
      // entry name being replaced, or the expected line would keep a piece of it or lose the
      // separator after it.
      if (c.layout.backup_differs) backup.replace(backup.find(kPreparedDestEntryName), 28, kStorageVolumeName);
      EXPECT_EQ(gpt_names_both_tables(drive.device()), primary + "\n" + backup + "\n");
      CommandResult verified = run({"sgdisk", "-v", drive.device()});
      const std::string said = verified.out + verified.err;
      // The message about differing tables must appear exactly when the layout asks for a
      // difference, and the message that no problems were found exactly when it does not.
      EXPECT_EQ(said.find("Main and backup partition tables differ") != std::string::npos, c.layout.backup_differs) << said;
      EXPECT_EQ(said.find("No problems found") != std::string::npos, !c.layout.backup_differs) << said;
      // Each table on its own stays sound: its checksums agree with it.
      EXPECT_EQ(run({"sfdisk", "--verify", drive.device()}).status, 0);

      EXPECT_EQ(blkid_probe(drive.partition(1))["TYPE"], "vfat");
      // Partitions from 4 on are checked above by count, name and type only.
      for (int n : {2, 3}) {
        std::map<std::string, std::string> probe = blkid_probe(drive.partition(n));
        EXPECT_EQ(probe["TYPE"], "hfsplus");
        EXPECT_EQ(probe["LABEL"], n == 2 ? kAppVolumeName : kStorageVolumeName);
        EXPECT_EQ(describe(check_hfsplus(drive.partition(n))), "") << n;
      }
      SevenZipListing listing = sevenzip_list(drive.partition(2));
      EXPECT_EQ(listing.root_name, kAppVolumeName);
      // Tree entries hold a file's size in bytes as text, or "dir" for a folder.
      EXPECT_EQ(listing.tree["Ondavia.app/Contents/MacOS/Ondavia"], "23");
      EXPECT_EQ(listing.tree["Ondavia.app/Contents/Resources/Ondavia.icns"], std::to_string(icon_bytes("Ondavia.icns").size()));
      EXPECT_EQ(listing.tree["Ondavia.app/Contents/Resources/fr.lproj"], "dir");
      // The path for 7zz starts with the volume's name. The extracted list is read back as JSON,
      // so the searches below do not depend on how the property list was stored.
      write_file(dir_.file("Info.plist"), check_output({"7zz", "e", "-so", drive.partition(2), "Ondavia/Ondavia.app/Contents/Info.plist"}));
      const std::string info = read_plist(dir_.file("Info.plist")).json;
      // The closing quote after each key keeps the two searches apart: the shorter key cannot be
      // found inside the longer one.
      EXPECT_NE(info.find(R"("CFBundleIconFileTidegate":"Ondavia")"), std::string::npos) << info;
      EXPECT_NE(info.find(R"("CFBundleIconFile":"AppIcon")"), std::string::npos) << info;
    }
    EXPECT_EQ(attachments_of(disk_file), "");
  }
}

// Follows the shell functions through one bash process. Drives pile up while the script runs, and
// its EXIT trap takes them down, so the leftovers are looked for only after run has returned.
TEST_F(DriveBuildersTest, ShellBuildersLeaveTheDrivesAttachedUntilTheyAreDetached) {
  // Each echo gives one line for the checks below, and the other commands keep standard output
  // clear: cmp is silent on equal files and the output of diskutil is thrown away. A failing
  // command ends the script with an error, except the bogus request, whose failure is caught and
  // reported. The functions leave their results in demo_disk, demo_partitions and demo_drives, so
  // each line is printed before the next builder replaces the first two.
  const std::string script = R"sh(
set -euo pipefail
demo_bin=$1
source "$2/scripts/lib/demo-drives.sh"
trap demo_detach_drives EXIT
work=$3
demo_recovery_image "$work/BaseSystem.dmg" --size 24M
demo_source_disk "$work/source.img" "$work/BaseSystem.dmg" "mounted=$work/archive"
echo "source $demo_disk ${#demo_partitions[@]} $(findmnt -rno SOURCE "$work/archive")"
cmp "$work/BaseSystem.dmg" "$work/archive/com.apple.recovery.boot/BaseSystem.dmg"
demo_source_disk "$work/other.img" "$work/BaseSystem.dmg" bogus 2>/dev/null || echo "refused bogus"
demo_make_drive source "$work/sized.img" --image "$work/BaseSystem.dmg" --partition-size 96M --partition recovery-hd
echo "sized $(blockdev --getsize64 "${demo_partitions[0]}")"
demo_prepared_drive "$work/drive.img" --partitions 4
echo "prepared ${#demo_partitions[@]} $(blkid -p -s LABEL -o value "${demo_partitions[1]}")"
demo_blank_drive "$work/blank.img" --size 4G
echo "blank ${#demo_partitions[@]}"
"$demo_bin/quillmore.resources/diskutil" partitionDisk "$demo_disk" 2 GPT hfs+ Ondavia 3GB hfs+ "Ondavia Storage" R >/dev/null
demo_mark_drive "$demo_disk"
echo "marked $(sfdisk -d "$demo_disk" | grep -o 'name="[^"]*"' | tr '\n' ' ')"
echo "attached ${#demo_drives[@]}"
)sh";
  // After -c and the script, "demo" becomes $0, so the three folders arrive as $1, $2 and $3.
  CommandResult r = run({"bash", "-c", script, "demo", bin_dir(), source_dir(), dir_.path()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> lines;
  // Keeps the lines in order, unlike line_set, as they are checked by position below.
  for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) lines.push_back(r.out.substr(at, end - at));
  ASSERT_EQ(lines.size(), 7u) << r.out;
  // The loop number is not known beforehand, so only the shape is checked, as in "source
  // /dev/loop7 1 /dev/loop7p1": the disk, its number of partitions and the device mounted on the
  // archive folder.
  EXPECT_TRUE(lines[0].rfind("source /dev/loop", 0) == 0 && lines[0].find(" 1 /dev/loop") != std::string::npos &&
              lines[0].substr(lines[0].size() - 2) == "p1")
      << lines[0];
  EXPECT_EQ(lines[1], "refused bogus");
  // 96 MiB, or 100,663,296 bytes, as blockdev counts them.
  EXPECT_EQ(lines[2], "sized " + std::to_string(96 << 20));
  EXPECT_EQ(lines[3], "prepared 4 Ondavia");
  EXPECT_EQ(lines[4], "blank 0");
  // The script turns each newline into a blank, hence the blank at the end.
  EXPECT_EQ(lines[5], "marked name=\"EFI System Partition\" name=\"com.korvanelabs.recoveryboot\" "
                      "name=\"com.korvanelabs.recoverydest\" ");
  // Source, sized, prepared and blank drive make four; the refused one must not be counted.
  EXPECT_EQ(lines[6], "attached 4");
  // The refused drive's file is looked at too, since a build that stops early must not leave its
  // loop device behind.
  for (const char* file : {"source.img", "other.img", "sized.img", "drive.img", "blank.img"})
    EXPECT_EQ(attachments_of(dir_.file(file)), "") << file;
  EXPECT_FALSE(is_mount_point(dir_.file("archive")));
}

}  // namespace
}  // namespace qmtest
