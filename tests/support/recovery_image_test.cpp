// The recovery image builder, read back by independent tools: 7zz (the image's checksums, the
// disk, the HFS+ tree and its files), sgdisk and sfdisk (the partition table), blkid, and the
// HFS+ checker on the extracted volume.
#include "tests/support/recovery_image.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/big_endian.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/hfs_checker.h"
#include "tests/support/oracle_tools.h"
#include "tests/support/partition_oracles.h"
#include "tests/support/plist_files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/udif_oracles.h"

namespace qmtest {
namespace {

// The type GUID that sfdisk prints for a partition made with sgdisk's code AF00.
constexpr const char* kHfsPlusType = "48465300-0000-11AA-AA11-00306543ECAC";
constexpr const char* kMacosUtilitiesList = "System/Installation/CDIS/macOS Utilities.app/Contents/Resources/Utilities.plist";
constexpr const char* kOsxUtilitiesList = "System/Installation/CDIS/OS X Utilities.app/Contents/Resources/Utilities.plist";
// Bit 13 of the volume header's attributes, which marks a journaled volume.
constexpr uint32_t kJournaledAttribute = 1u << 13;

// A file of the volume, as 7zz extracts it (paths begin with the volume's name).
std::string extracted(const std::string& volume, const std::string& volume_name, const std::string& path) {
  // With -so, 7zz writes the file's content to standard output, so nothing is unpacked on disk.
  return check_output({"7zz", "e", "-so", volume, volume_name + "/" + path});
}

// Each test gets a folder of its own, in which build() leaves the image, the decoded disk and the
// bare volume under fixed names. A second build in the same test replaces all three.
class RecoveryImageTest : public testing::Test {
 protected:
  void SetUp() override {
    // The builder itself runs sgdisk, so it is needed even by tests that do not inspect the
    // partition table.
    QM_REQUIRE_PROGRAM("7zz");
    QM_REQUIRE_PROGRAM("sgdisk");
    QM_REQUIRE_PROGRAM("dmg2img");
  }

  // Builds the image and writes its disk and its HFS+ partition, as 7zz decodes them, beside it.
  RecoveryImage build(const RecoveryImageOptions& layout) {
    RecoveryImage made = make_recovery_image(image(), layout);
    OracleResult disk = seven_zip_disk(image());
    // An expectation, since the fatal ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(disk.ok) << disk.messages;
    write_file(dir_.file("disk.raw"), disk.bytes);
    // Cut out by the offsets that the builder reported, so wrong offsets show up as a volume that
    // the checker, blkid and 7zz cannot read.
    write_file(volume(), disk.bytes.substr(made.partition_offset, made.partition_size));
    return made;
  }
  std::string image() const { return dir_.file("BaseSystem.dmg"); }
  std::string volume() const { return dir_.file("volume.hfs"); }

  TempDir dir_;
};

TEST_F(RecoveryImageTest, IsAZlibUdifWithSoundChecksumsOfAGptWithOneHfsPlusPartitionAtSector40) {
  RecoveryImageOptions layout;
  layout.disk_size = 48ull << 20;
  RecoveryImage made = build(layout);
  OracleResult checked = seven_zip_check(image());
  EXPECT_TRUE(checked.ok) << checked.messages;
  OracleResult second_reader = dmg2img_disk(image(), dir_.path());
  EXPECT_TRUE(second_reader.ok) << second_reader.messages;
  // Compared inside EXPECT_TRUE so that a mismatch does not print two disks of 48 MiB.
  EXPECT_TRUE(second_reader.bytes == read_file(dir_.file("disk.raw"))) << "dmg2img and 7zz decode the same disk";
  EXPECT_EQ(made.file_size, file_size(image()));
  // For this disk the limit is 12 MiB.
  EXPECT_LT(made.file_size, made.disk_size / 4) << "zlib chunks and zero chunks keep the image small";
  EXPECT_EQ(made.disk_size, layout.disk_size);
  EXPECT_EQ(file_size(dir_.file("disk.raw")), layout.disk_size);

  SfdiskDump table = sfdisk_dump(dir_.file("disk.raw"));
  EXPECT_EQ(table.label, "gpt");
  // Fatal, because the lines below index the first partition.
  ASSERT_EQ(table.partitions.size(), 1u);
  EXPECT_EQ(table.partitions[0].type, kHfsPlusType);
  EXPECT_EQ(table.partitions[0].start, kRecoveryPartitionFirstSector);
  // sfdisk counts in sectors and the builder in bytes: 40 * 512 = 20480.
  EXPECT_EQ(table.partitions[0].start * 512, made.partition_offset);
  EXPECT_EQ(table.partitions[0].size * 512, made.partition_size);
  // The partition reaches the last sector the table leaves usable: the backup table's 33 follow.
  EXPECT_EQ(made.partition_offset + made.partition_size, layout.disk_size - 33 * 512);
  CommandResult verified = run({"sgdisk", "-v", dir_.file("disk.raw")});
  EXPECT_NE(verified.out.find("No problems found"), std::string::npos) << verified.out;
}

TEST_F(RecoveryImageTest, HoldsAJournaledHfsPlusVolumeWithTheRecoverySystemTree) {
  RecoveryImageOptions layout;
  build(layout);
  EXPECT_EQ(describe(check_hfsplus(volume())), "");
  // An HFS+ volume header starts 1024 bytes into the volume and takes 512 bytes; its fields are
  // big-endian.
  const std::string header = read_range(volume(), 1024, 512);
  ASSERT_EQ(header.size(), 512u);
  // "H+" is plain HFS+; the case-sensitive variant has "HX" here.
  EXPECT_EQ(header.substr(0, 2), "H+");
  EXPECT_TRUE(be32(header, 4) & kJournaledAttribute);
  // The allocation block size is the 32-bit field at byte 40 of the header.
  EXPECT_EQ(be32(header, 40), layout.block_size);
  std::map<std::string, std::string> probe = blkid_probe(volume());
  EXPECT_EQ(probe["TYPE"], "hfsplus");
  EXPECT_EQ(probe["LABEL"], layout.volume_name);

  SevenZipListing listing = sevenzip_list(volume());
  EXPECT_FALSE(listing.headers_error()) << listing.output;
  EXPECT_EQ(listing.root_name, layout.volume_name);
  for (const char* folder : {"Applications/Safari.app", "Install OS X Tamberlin.app", "Install OS X Corvell Ridge.app",
                             "Install OS X Notes", "System/Library/CoreServices", "System/Library/Frameworks"})
    EXPECT_EQ(listing.tree[folder], "dir") << folder;
  EXPECT_EQ(listing.tree["System/Library/CoreServices/Volume Name Icon"], "14");
  EXPECT_EQ(extracted(volume(), layout.volume_name, "etc/rc.install"), recovery_startup_script);
  for (const char* list : {kMacosUtilitiesList, kOsxUtilitiesList}) {
    write_file(dir_.file("list.plist"), extracted(volume(), layout.volume_name, list));
    // Compares the parsed content, not the file's text, so the layout of the plist does not
    // matter.
    EXPECT_EQ(read_plist(dir_.file("list.plist")).json, canonical_json(utilities_list_json())) << list;
  }
}

// Each variant is built and listed in turn. Safari and a clean volume check are expected in both,
// to show that leaving one part out does not disturb the rest.
TEST_F(RecoveryImageTest, LeavesOutTheStartupScriptOrTheUtilitiesApplications) {
  struct Case {
    const char* name;
    RecoveryVolumeLayout tree;
    bool startup_script, utilities;
  } cases[] = {
      {"a newer system: the Utilities list only", {.startup_script = ""}, false, true},
      {"an older system: the start-up script only", {.macos_utilities = false, .osx_utilities = false}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build({.tree = c.tree});
    SevenZipListing listing = sevenzip_list(volume());
    // count() is used for files that may be absent, since operator[] would add an entry for a
    // missing path.
    EXPECT_EQ(listing.tree.count("etc/rc.install"), c.startup_script ? 1u : 0u);
    EXPECT_EQ(listing.tree.count(kMacosUtilitiesList), c.utilities ? 1u : 0u);
    EXPECT_EQ(listing.tree.count(kOsxUtilitiesList), c.utilities ? 1u : 0u);
    EXPECT_EQ(listing.tree["Applications/Safari.app"], "dir");
    EXPECT_EQ(describe(check_hfsplus(volume())), "");
  }
}

TEST_F(RecoveryImageTest, RefusesADiskThatIsNotWholeSectorsOrHasNoRoom) {
  // The size is 100 bytes past a sector boundary, and is refused before any work starts.
  EXPECT_THROW(make_recovery_image(image(), {.disk_size = (32ull << 20) + 100}), std::invalid_argument);
  // 32 sectors are below the builder's own minimum of 75, so this fails before any tool is run.
  // The 256 sectors below pass that check and fail later.
  EXPECT_THROW(make_recovery_image(image(), {.disk_size = 32 * 512}), std::runtime_error);
  // Room for the table but not for the volume's journal and B-trees: the formatter says so.
  EXPECT_THROW(make_recovery_image(image(), {.disk_size = 256 * 512}), std::runtime_error);
}

// Covers the program around the builder: its options, the summary it prints and its exit status.
TEST_F(RecoveryImageTest, CommandLineFrontTakesTheVariantsAndRefusesBadOptions) {
  // The payload is bulk for benchmarks; a few pieces of 4096 bytes show it copied whole.
  std::string payload;
  // Gives "0,7919,15838," and so on until 10000 bytes are reached, which spans three pieces, the
  // last one partial. The numbers keep rising, so a lost or repeated piece would change the text.
  for (int i = 0; payload.size() < 10000; ++i) payload += std::to_string(i * 7919) + ",";
  write_file(dir_.file("bulk.bin"), payload);
  CommandResult made = run({bin_dir() + "/make-recovery-image", "--utilities-only", "--payload", dir_.file("bulk.bin"),
                            "--size", "40M", image()});
  ASSERT_EQ(made.status, 0) << made.err;
  // 40M is 40 * 1048576 = 41943040 bytes, and the partition starts at 40 * 512 = 20480.
  EXPECT_NE(made.out.find("disk of 41943040 bytes, HFS+ partition at byte 20480"), std::string::npos) << made.out;
  OracleResult disk = seven_zip_disk(image());
  ASSERT_TRUE(disk.ok) << disk.messages;
  // The program reports no partition size, so it is worked out here: what remains after the first
  // 40 sectors and the backup table's 33, or 41905664 bytes.
  write_file(volume(), disk.bytes.substr(20480, disk.bytes.size() - 20480 - 33 * 512));
  SevenZipListing listing = sevenzip_list(volume());
  EXPECT_EQ(listing.tree.count("etc/rc.install"), 0u);
  EXPECT_EQ(listing.tree.count(kMacosUtilitiesList), 1u);
  EXPECT_EQ(extracted(volume(), "Recovery System", "System/Library/Payload/bulk.bin"), payload);

  // Three mistakes: two options that exclude each other, a size that is not a multiple of 512, and
  // no arguments at all.
  for (std::vector<std::string> bad : {std::vector<std::string>{"--utilities-only", "--rc-install-only", image()},
                                       {"--size", "1000", image()}, {}}) {
    // The loop takes each list by value because the program's path is put in front of it.
    bad.insert(bad.begin(), bin_dir() + "/make-recovery-image");
    CommandResult r = run(bad);
    // Status 2 together with the usage text sets a refused command line apart from other outcomes.
    EXPECT_EQ(r.status, 2) << bad.size();
    EXPECT_NE(r.err.find("usage: make-recovery-image"), std::string::npos);
  }
}

}  // namespace
}  // namespace qmtest
