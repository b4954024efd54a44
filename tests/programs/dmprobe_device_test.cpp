// The probe program on the partitions of a loop device, one file system each, against blkid's
// own probe and the HFS+ volume headers (which the checker finds sound).
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/bundle.h"
#include "platform/value.h"
#include "programs/hfsplus_format/hfsplus_format.h"
#include "tests/support/big_endian.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/hfs_checker.h"
#include "tests/support/loop_device.h"
#include "tests/support/oracle_tools.h"
#include "tests/support/temp_dir.h"

namespace qmtest {
namespace {

using platform::Dictionary;
using platform::Value;

// The probe's answer for kernel name `name`; fails the test unless the program exits 0 with a
// dictionary.
Dictionary probe(const std::string& name) {
  // The argument is a kernel name such as loop0p1, without the /dev/ in front.
  CommandResult r = run({platform::bundle::resource_path("dmprobe", ""), name});
  EXPECT_EQ(r.status, 0) << name << ": " << r.err;
  std::optional<Value> answer = platform::parse_property_list(r.out);
  EXPECT_TRUE(answer && answer->is_dictionary()) << r.out;
  // A failed probe yields an empty dictionary after the failure is recorded, since a function that
  // returns a value can't use ASSERT.
  return answer && answer->as_dictionary() ? *answer->as_dictionary() : Dictionary();
}

// Reads one tag by low-level probing (-p), which bypasses blkid's cache, so a device formatted a
// moment ago isn't answered from old data. The exit status isn't looked at; a tag that blkid
// doesn't print comes back as an empty string.
std::string blkid_tag(const std::string& device, const char* tag) {
  const std::string out = run({"blkid", "-p", "-s", tag, "-o", "value", device}).out;
  return out.substr(0, out.find('\n'));
}

// Works on a device or on a plain image file, and both tests rely on that. The result is taken
// from the error text, so an empty one counts as success.
bool hfs_format(const std::string& device, bool case_sensitive, bool journaled, const char* name) {
  hfsplus::FormatOptions o;
  o.target = device;
  // The block count expected in the partition test is computed from this size, so the two must
  // change together.
  o.block_size = 2048;
  o.case_sensitive = case_sensitive;
  o.journaled = journaled;
  o.volume_name = name;
  hfsplus::FormatReport report;
  std::string error;
  EXPECT_TRUE(hfsplus::format_volume(o, report, error)) << error;
  return error.empty();
}

TEST(DmprobeDevice, ReportsEachFileSystemAsBlkidAndTheVolumeHeaderSay) {
  QM_REQUIRE_ROOT();
  for (const char* program : {"sfdisk", "blkid", "mkfs.ext4", "mkfs.vfat", "mkfs.exfat"})
    QM_REQUIRE_PROGRAM(program);
  TempDir tmp;
  const std::string image = tmp.file("disk.img");
  make_sparse_file(image, 200 << 20);
  CommandOptions layout;
  layout.input = "label: gpt\n";
  // Eight partitions of 20 MiB take 160 of the image's 200 MiB and leave room for the table and
  // alignment. There must be one for each row of the cases below.
  for (int i = 0; i < 8; ++i) layout.input += "size=20M\n";
  CommandResult table = run({"sfdisk", "-q", image}, layout);
  ASSERT_EQ(table.status, 0) << table.err;
  LoopDevice loop(image, 0, true);
  ASSERT_TRUE(loop.ok());

  // Journaling changes the expected code for HFS+, 3 without and 4 with it, but HFSX is 5 either
  // way. For HFSX only the journaled field tells the two apart.
  struct Case {
    const char* what;
    std::function<bool(const std::string& device)> format;
    int fstype;
    bool journaled;
  } cases[] = {
      {"ext4", [](const std::string& d) { return run({"mkfs.ext4", "-q", "-L", "Linux Data", d}).status == 0; }, 1, true},
      {"FAT", [](const std::string& d) { return run({"mkfs.vfat", "-n", "CARD", d}).status == 0; }, 10, false},
      {"exFAT", [](const std::string& d) { return run({"mkfs.exfat", "-L", "Big Card", d}).status == 0; }, 13, false},
      {"HFS+", [](const std::string& d) { return hfs_format(d, false, false, "Plain HFS+"); }, 3, false},
      {"journaled HFS+", [](const std::string& d) { return hfs_format(d, false, true, "Journaled"); }, 4, true},
      {"HFSX", [](const std::string& d) { return hfs_format(d, true, false, "Case Sensitive"); }, 5, false},
      {"journaled HFSX", [](const std::string& d) { return hfs_format(d, true, true, "Both"); }, 5, true},
      {"unformatted", [](const std::string&) { return true; }, 0x8000, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Partitions are numbered from 1, hence the increment before use.
    const std::string device = loop.partition(++n);
    ASSERT_TRUE(c.format(device));
    // Drops the five characters of "/dev/" to get the kernel name.
    const Dictionary answer = probe(device.substr(5));
    std::printf("[ dmprobe ] %s: %s\n", c.what, platform::describe(Value(answer)).c_str());
    // Taken after formatting, so blkid and the probe look at the same contents.
    auto oracle = blkid_probe(device);
    EXPECT_EQ(answer.at("fstype"), Value(c.fstype));
    EXPECT_EQ(answer.at("journaled"), Value(c.journaled));
    EXPECT_EQ(answer.at("hLocked"), Value(false));
    EXPECT_EQ(answer.at("sLocked"), Value(false));
    EXPECT_EQ(answer.at("embedded"), Value(false));
    // Without a file system there is no uuid or name to report. The identifier comes from the
    // partition's entry in the table instead, under genuuid, and the checks below don't apply.
    if (c.fstype == 0x8000) {
      EXPECT_FALSE(answer.count("uuid"));
      EXPECT_FALSE(answer.count("name"));
      EXPECT_EQ(answer.at("genuuid"), Value(blkid_tag(device, "PART_ENTRY_UUID")));
      continue;
    }
    EXPECT_EQ(answer.at("uuid"), Value(oracle["UUID"]));
    EXPECT_EQ(answer.at("name"), Value(oracle["LABEL"]));
    EXPECT_FALSE(answer.count("genuuid"));
    // The three HFS codes. The checker runs first, so the header that serves as reference is known
    // to belong to a consistent volume.
    if (c.fstype >= 3 && c.fstype <= 5) {
      auto problems = check_hfsplus(device);
      EXPECT_TRUE(problems.empty()) << describe(problems);
      // The volume header starts 1024 bytes into the volume and is big-endian. Block size, total
      // blocks and free blocks are 32-bit fields at offsets 40, 44 and 48.
      const std::string header = read_range(device, 1024, 512);
      EXPECT_EQ(answer.at("fsBlockSize"), Value(be32(header, 40)));
      EXPECT_EQ(answer.at("fsBlockCount"), Value(be32(header, 44)));
      EXPECT_EQ(answer.at("fsFreeBlockCount"), Value(be32(header, 48)));
      // 20971520 bytes in blocks of 2048 make 10240, which ties the header to the whole partition
      // and not just to the probe's answer.
      EXPECT_EQ(be32(header, 44), (20u << 20) / 2048);
    }
  }

  // The whole disk holds a partition table, no file system.
  const Dictionary disk = probe(loop.name());
  std::printf("[ dmprobe ] whole disk: %s\n", platform::describe(Value(disk)).c_str());
  EXPECT_EQ(disk.at("fstype"), Value(0x8000));
  // For the whole disk the identifier is that of the table itself, where a bare partition gave
  // that of its entry.
  EXPECT_EQ(disk.at("genuuid"), Value(blkid_tag(loop.device(), "PTUUID")));
}

TEST(DmprobeDevice, AReadOnlyDeviceIsLockedByHardware) {
  QM_REQUIRE_ROOT();
  TempDir tmp;
  const std::string image = tmp.file("volume.img");
  make_sparse_file(image, 8 << 20);
  // The image is formatted as a file before the loop device exists, because a read-only device
  // couldn't be written.
  ASSERT_TRUE(hfs_format(image, false, true, "Read Only"));
  LoopDevice loop(image, 0, false, true);
  ASSERT_TRUE(loop.ok());
  const Dictionary answer = probe(loop.name());
  // The partitions in the test above report false here, so the pair shows that the value follows
  // the device. File system type and name must still be read.
  EXPECT_EQ(answer.at("hLocked"), Value(true));
  EXPECT_EQ(answer.at("fstype"), Value(4));
  EXPECT_EQ(answer.at("name"), Value("Read Only"));
}

}  // namespace
}  // namespace qmtest
