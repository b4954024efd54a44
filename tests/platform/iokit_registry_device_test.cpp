// The registry on this machine's own devices: loop devices holding GPT and MBR disks with ext4,
// FAT and HFS+ volumes, checked against blkid, sfdisk and sysfs; the same image attached twice;
// the root disk, read only; SMART on disks that have none.
#include "platform/iokit/registry.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/iokit/service_lookup.h"
#include "platform/iokit/smart_reading.h"
#include "platform/iokit/transport.h"
#include "programs/hfsplus_format/hfsplus_format.h"
#include "tests/platform/iokit_device_walk.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/loop_device.h"
#include "tests/support/partition_oracles.h"
#include "tests/support/root_device.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/volume_disk.h"

namespace {

namespace io = platform::iokit;
using platform::Value;

// 67,108,864 bytes, or 131,072 sectors of 512. The disk is made with this size and its "Size"
// property is compared with it.
constexpr uint64_t image_size = 64 << 20;

// `blkid -p -o export` of a device: KEY=value lines (values with blanks escaped by backslashes).
std::map<std::string, std::string> blkid_export(const std::string& device) {
  std::map<std::string, std::string> values;
  // The exit status is not looked at here. A key that blkid did not print is simply absent from
  // the map, and a caller that reads it with at() gets an exception.
  std::istringstream lines(qmtest::run({"blkid", "-p", "-o", "export", device}).out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value;
    for (size_t i = eq + 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value += line[i];
    }
    values[line.substr(0, eq)] = value;
  }
  return values;
}

// blkid prints GUIDs in lower case and the registry in upper case, so blkid's go through here
// before they are compared. The cast to unsigned char matters because std::toupper is undefined
// for negative values.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The kernel counts this file in units of 512 bytes whatever the device's block size is. For the
// test image it reads 131072, which gives 67,108,864 bytes.
uint64_t sysfs_bytes(const std::string& name) {
  return std::stoull(qmtest::read_file("/sys/class/block/" + name + "/size")) * 512;
}

// Resolves symbolic links. A path that cannot be resolved comes back unchanged, so a caller sees a
// mismatch and not an empty string.
std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? resolved : path;
}

// The specs stand in the order of the partitions on the disk, since check_media pairs them by
// index with what sfdisk dumps. Tests that do not call check_media leave the content empty.
struct PartitionSpec {
  const char* sfdisk_line;  // the partition's line of the sfdisk script
  const char* mkfs;         // "ext4", "vfat" or "hfsplus"
  const char* content;      // what the registry must call it
};

// A test first makes its disk, through make_disk or by hand, and may then compare it with the
// tools. Until then loop_ is null, and the checks dereference it without asking.
class LiveLoopDisk : public testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE_ROOT();
    QM_REQUIRE_PROGRAM("sfdisk");
    QM_REQUIRE_PROGRAM("blkid");
    QM_REQUIRE_PROGRAM("mkfs.vfat");
    QM_REQUIRE_PROGRAM("mkfs.ext4");
    // The blank in the name is deliberate test data: check_media expects the registry to give this
    // path back whole as the location of the disk image.
    image_ = dir_.file("disk image.img");
  }

  // Lays out the image with sfdisk, attaches it with its partitions and makes the volumes.
  void make_disk(const std::string& label, const std::vector<PartitionSpec>& parts) {
    std::vector<qmtest::PartitionVolume> volumes;
    // Just the layout and the file system go to the helper. The expected content stays behind for
    // check_media.
    for (const auto& p : parts) volumes.push_back({p.sfdisk_line, p.mkfs});
    loop_ = qmtest::make_volume_disk(image_, image_size, label, volumes);
  }

  // Every medium of the loop device against blkid, sfdisk and sysfs.
  void check_media(const std::vector<PartitionSpec>& parts) {
    const io::Registry& registry = io::Registry::system();
    const std::string disk_name = loop_->name();
    io::Entry disk = registry.media_entry(disk_name);
    ASSERT_TRUE(disk) << disk_name;
    const auto table = blkid_export(loop_->device());
    const qmtest::SfdiskDump dump = qmtest::sfdisk_dump(loop_->device());
    // The label that sfdisk read back, not the one asked for, decides which expectations apply
    // below.
    const bool gpt = dump.label == "gpt";
    // Adds the disk's properties to any failure reported from here on, so that a mismatch can be
    // understood without running the test again.
    SCOPED_TRACE(platform::describe(Value(disk->properties())));

    EXPECT_EQ(disk->property("BSD Name"), Value(disk_name));
    EXPECT_EQ(disk->property("Size"), Value(image_size));
    EXPECT_EQ(disk->property("Size"), Value(sysfs_bytes(disk_name)));
    EXPECT_EQ(disk->property("Preferred Block Size"), Value(dump.sector_size));
    EXPECT_EQ(disk->property("Whole"), Value(true));
    EXPECT_EQ(disk->property("Leaf"), Value(false));
    EXPECT_EQ(disk->property("Writable"), Value(true));
    EXPECT_EQ(disk->property("Ejectable"), Value(true));
    EXPECT_EQ(disk->property("Content"), Value(gpt ? "GUID_partition_scheme" : "FDisk_partition_scheme"));
    // An MBR disk must have no UUID at all, which reads as a null Value. The table is asked for
    // PTUUID just on the GPT side, as at() throws when the key is missing.
    EXPECT_EQ(disk->property("UUID"), gpt ? Value(upper(table.at("PTUUID"))) : Value());
    EXPECT_EQ(disk->name(), "Disk Image Media");

    qmtest::DeviceWalk walk = qmtest::walk_device(disk);
    EXPECT_EQ(walk.transport, io::bus_virtual_interface | io::transport_virtual);
    // The temporary folder may lie behind a symbolic link, so the expected path is resolved before
    // it is compared.
    EXPECT_EQ(walk.image, real_path(image_));

    // The loop below indexes both lists with the same number, so a difference in length has to end
    // the check here.
    ASSERT_EQ(dump.partitions.size(), parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      const qmtest::OraclePartition& p = dump.partitions[i];
      // A loop device's name ends in a digit, so the kernel puts a "p" before the partition
      // number: partition 1 of loop3 is loop3p1.
      const std::string name = disk_name + "p" + std::to_string(p.number);
      io::Entry part = registry.media_entry(name);
      ASSERT_TRUE(part) << name;
      SCOPED_TRACE(platform::describe(Value(part->properties())));
      const auto entry = blkid_export("/dev/" + name);
      EXPECT_EQ(part->parent()->kernel_name(), disk_name);
      EXPECT_EQ(part->property("Size"), Value(p.size * dump.sector_size));
      // Three sources give the size in sectors, but sfdisk counts in the disk's sector size, while
      // blkid and sysfs count in 512 bytes. A partition of 16 MiB is 32,768 sectors of 512, or
      // 16,777,216 bytes.
      EXPECT_EQ(part->property("Size"), Value(uint64_t{std::stoull(entry.at("PART_ENTRY_SIZE"))} * 512));
      EXPECT_EQ(part->property("Size"), Value(sysfs_bytes(name)));
      EXPECT_EQ(part->property("Whole"), Value(false));
      EXPECT_EQ(part->property("Leaf"), Value(true));
      EXPECT_EQ(part->property("Content"), Value(parts[i].content));
      EXPECT_EQ(part->property("Content Hint"), Value(parts[i].content));
      // GPT stores a GUID and a name for a partition, and both tools must agree with the registry
      // on them. MBR has neither, so there the UUID is null and the name is made from the
      // partition number.
      if (gpt) {
        EXPECT_EQ(part->property("Content"), Value(p.type));
        EXPECT_EQ(part->property("UUID"), Value(p.uuid));
        EXPECT_EQ(part->property("UUID"), Value(upper(entry.at("PART_ENTRY_UUID"))));
        EXPECT_EQ(part->name(), p.name);
        EXPECT_EQ(part->name(), entry.at("PART_ENTRY_NAME"));
      } else {
        EXPECT_TRUE(part->property("UUID").is_null());
        EXPECT_EQ(part->name(), "Untitled " + std::to_string(p.number));
      }
    }
  }

  // Declared before loop_, so it is destroyed after it: the loop device object goes before the
  // folder that holds its image.
  qmtest::TempDir dir_;
  std::string image_;
  std::unique_ptr<qmtest::LoopDevice> loop_;
};

TEST_F(LiveLoopDisk, GptDiskAgreesWithTheTools) {
  // The last partition has no size and takes the space that the first two leave. Two of the names
  // hold a blank in the middle of blkid's output too, which tests the unescaping in blkid_export.
  const std::vector<PartitionSpec> parts = {
      {"size=16MiB, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name=\"Linux Data\"", "ext4",
       "0FC63DAF-8483-4772-8E79-3D69D8477DE4"},
      {"size=16MiB, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=\"Shared Files\"", "vfat",
       "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
      {"type=48465300-0000-11AA-AA11-00306543ECAC, name=\"Mac Volume\"", "hfsplus",
       "48465300-0000-11AA-AA11-00306543ECAC"},
  };
  make_disk("gpt", parts);
  // A fatal failure inside a helper returns from that helper alone. Without this check the test
  // would go on to use a disk that may not exist.
  if (HasFatalFailure()) return;
  check_media(parts);
}

TEST_F(LiveLoopDisk, MbrDiskAgreesWithTheTools) {
  // sfdisk takes the types as bare hexadecimal bytes, while the registry must answer with names: c
  // is "DOS_FAT_32", 83 is "Linux" and af is "Apple_HFS".
  const std::vector<PartitionSpec> parts = {
      {"size=16MiB, type=c", "vfat", "DOS_FAT_32"},
      {"size=16MiB, type=83", "ext4", "Linux"},
      {"type=af", "hfsplus", "Apple_HFS"},
  };
  make_disk("dos", parts);
  if (HasFatalFailure()) return;
  check_media(parts);
}

TEST_F(LiveLoopDisk, ApplePartitionMapAgreesWithTheTools) {
  QM_REQUIRE_PROGRAM("parted");
  QM_REQUIRE_PROGRAM("partx");
  qmtest::make_sparse_file(image_, image_size);
  // The new partition is named as number 2 because an Apple partition map lists itself as number
  // 1.
  auto r = qmtest::run({"parted", "-s", image_, "mklabel", "mac", "mkpart", "primary", "hfs+", "1MiB", "32MiB",
                        "name", "2", "\"Mac Volume\""});  // parted splits unquoted names at blanks
  ASSERT_EQ(r.status, 0) << r.err;
  // The map is written to the image before the device is attached, and the volume is then
  // formatted through the device's second partition.
  loop_ = std::make_unique<qmtest::LoopDevice>(image_, 0, true);
  ASSERT_TRUE(loop_->ok());
  hfsplus::FormatOptions options;
  options.target = loop_->partition(2);
  options.volume_name = "Mac Volume";
  hfsplus::FormatReport report;
  std::string error;
  ASSERT_TRUE(hfsplus::format_volume(options, report, error)) << error;

  io::Entry disk = io::Registry::system().media_entry(loop_->name());
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->property("Content"), Value("Apple_partition_scheme"));
  EXPECT_TRUE(disk->property("UUID").is_null());
  const auto rows = qmtest::partx_show(loop_->device());
  // The checks after the loop read rows[0] and rows[1], so two rows must exist.
  ASSERT_GE(rows.size(), 2u);  // the map itself, the volume, and the free space parted leaves
  // The map's own entry and the free space are partitions to the kernel as well, so the registry
  // must have a medium for every row and not just for the volume.
  for (const auto& row : rows) {
    const std::string name = loop_->name() + "p" + std::to_string(row.number);
    io::Entry part = io::Registry::system().media_entry(name);
    ASSERT_TRUE(part) << name;
    SCOPED_TRACE(platform::describe(Value(part->properties())));
    EXPECT_EQ(part->name(), row.name);
    EXPECT_EQ(part->property("Content"), Value(row.type));
    EXPECT_EQ(part->property("Size"), Value(row.size * 512));
    EXPECT_EQ(part->property("Size"), Value(sysfs_bytes(name)));
    EXPECT_TRUE(part->property("UUID").is_null());
  }
  EXPECT_EQ(rows[0].type, "Apple_partition_map");
  EXPECT_EQ(rows[1].name, "Mac Volume");
  EXPECT_EQ(rows[1].type, "Apple_HFS");
}

TEST_F(LiveLoopDisk, SameImageTwiceHasTheSameNames) {
  // The types are left to sfdisk and the contents are empty, as this test looks at names alone.
  make_disk("gpt", {{"size=16MiB, name=\"First\"", "ext4", ""}, {"name=\"Second\"", "vfat", ""}});
  if (HasFatalFailure()) return;
  qmtest::LoopDevice again(image_, 0, true);
  ASSERT_TRUE(again.ok());
  // If both were the same device, the comparison of names below would hold without showing
  // anything.
  ASSERT_NE(again.name(), loop_->name());
  auto names = [](const std::string& disk) {
    std::vector<std::string> list;
    for (const char* suffix : {"", "p1", "p2"}) {
      io::Entry e = io::Registry::system().media_entry(disk + suffix);
      // A missing medium gets a text of its own, so it shows up as a mismatch instead of a crash.
      list.push_back(e ? e->name() : "(none)");
    }
    return list;
  };
  // The first check pins the names themselves. Without it, two disks that were both missing would
  // still compare as equal in the second.
  EXPECT_EQ(names(loop_->name()), (std::vector<std::string>{"Disk Image Media", "First", "Second"}));
  EXPECT_EQ(names(again.name()), names(loop_->name()));
}

TEST_F(LiveLoopDisk, EnumerationHoldsTheLoopDeviceAndNoEmptyOne) {
  make_disk("gpt", {{"name=\"Only\"", "ext4", ""}});
  if (HasFatalFailure()) return;
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : io::Registry::system().media_entries(ec)) {
    names.push_back(e->kernel_name());
    // This covers every medium of the machine, not just the test's own. A medium without a "Size"
    // reads as 0 and fails too.
    EXPECT_GT(e->property("Size").int_or(0), 0) << e->kernel_name();
  }
  const std::string disk = loop_->name();
  auto at = std::find(names.begin(), names.end(), disk);
  ASSERT_NE(at, names.end());
  // The disk must not be the last entry, since the next line reads the one after it, where its
  // first partition belongs.
  ASSERT_NE(at + 1, names.end());
  EXPECT_EQ(*(at + 1), disk + "p1");
}

TEST_F(LiveLoopDisk, LoopDiskIsNotSmartCapableAndSaysNothing) {
  make_disk("gpt", {{"name=\"Only\"", "ext4", ""}});
  if (HasFatalFailure()) return;
  // Capturing starts before the first lookup, so that a message from any of the calls below is
  // caught. Asking a disk without SMART is an ordinary question and must print nothing.
  qmtest::StderrCapture err;
  io::Entry disk = io::io_service_for_bsd_name(loop_->name().c_str());
  ASSERT_TRUE(disk);
  EXPECT_FALSE(io::smart_capable_parent(disk));
  EXPECT_FALSE(io::smart_capable_parent(io::io_service_for_bsd_name((loop_->name() + "p1").c_str())));
  io::SMARTReading reading = io::read_ata_smart_status(disk);
  // A status of -1 with valid at 0 is how a disk that cannot answer is told apart from one that
  // reports a result.
  EXPECT_EQ(reading.status, -1);
  EXPECT_EQ(reading.valid, 0);
  EXPECT_EQ(err.finish(), "");
}

TEST(LiveRootDisk, ReadOnlyEntryAgreesWithSysfs) {
  const std::string name = qmtest::root_device_name();
  QM_REQUIRE(!name.empty(), "\"/\" on a block device");
  qmtest::StderrCapture err;
  io::Entry entry = io::Registry::system().media_entry(name);
  ASSERT_TRUE(entry) << name;
  // The root file system may lie on a partition or straight on a whole disk. The transport and the
  // serial are read from the whole disk, so a partition is swapped for its parent.
  io::Entry disk = entry->kind() == io::EntryKind::whole_disk ? entry : entry->parent();
  const std::string disk_name = disk->kernel_name();
  EXPECT_EQ(entry->property("Size"), Value(sysfs_bytes(name)));
  // The search from position 0 asks whether the file begins with "0". A content of "0" and a
  // newline means that the device is not read-only, hence writable.
  EXPECT_EQ(entry->property("Writable").bool_or(false),
            qmtest::read_file("/sys/class/block/" + name + "/ro").rfind("0", 0) == 0);
  EXPECT_NE(entry->name(), name);

  const std::string subsystem = real_path("/sys/class/block/" + disk_name + "/device/subsystem");
  // The last part of the resolved link names the bus. If there is no such link, real_path returns
  // the path as it was, which ends in "subsystem", and the virtio checks are passed over.
  if (subsystem.substr(subsystem.rfind('/') + 1) == "virtio") {
    qmtest::DeviceWalk walk = qmtest::walk_device(disk);
    EXPECT_EQ(walk.transport, io::bus_unknown | io::transport_internal);
    EXPECT_EQ(disk->name(), "Virtio Media");
    std::string serial = qmtest::read_file("/sys/class/block/" + disk_name + "/serial");
    while (!serial.empty() && (serial.back() == '\n' || serial.back() == ' ')) serial.pop_back();
    EXPECT_EQ(walk.serial, serial);
    // Asked from the entry itself, which may be a partition, so the search has to pass through the
    // disk as well.
    EXPECT_FALSE(io::smart_capable_parent(entry));
    io::SMARTReading reading = io::read_ata_smart_status(disk);
    EXPECT_EQ(reading.status, -1);
    EXPECT_EQ(reading.valid, 0);
  }
  EXPECT_EQ(err.finish(), "");
}

}  // namespace
