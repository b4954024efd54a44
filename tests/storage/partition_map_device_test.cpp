// Partition maps written by parted, sgdisk and sfdisk onto loop devices with 512- and 4096-byte
// sectors, read through the device and checked against what sfdisk and partx list for it.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/byte_stream_raw_disk.h"
#include "storage/partition_maps.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/loop_device.h"
#include "tests/support/partition_oracles.h"
#include "tests/support/temp_dir.h"

namespace {

using qmtest::OraclePartition;

// Attaches a sparse 64 MiB file as a loop device, lets a partitioning tool write a map on it, and
// reads the map back through a raw disk stream on the same device. SetUp makes the device with the
// sector size given by the test parameter, write() then runs the tool, and open() gives the map
// class its stream, so a test has to write before it opens. The expected values come from sfdisk,
// partx and sgdisk run on that device. Positions in the maps count the device's own sectors and
// must be converted before they are compared with partx.
class PartitionMapDevice : public testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override {
    QM_REQUIRE_ROOT();
    qmtest::make_sparse_file(dir_.file("disk.img"), 64ull << 20);
    loop_ = std::make_unique<qmtest::LoopDevice>(dir_.file("disk.img"), GetParam());
    ASSERT_TRUE(loop_->ok());
  }

  // Runs `command` with the device between it and `arguments`.
  void write(const std::string& command, const std::string& arguments = "") {
    // The device comes before the arguments because parted wants its commands after it; for sfdisk
    // it ends a pipeline and the arguments stay empty.
    qmtest::CommandResult r = qmtest::sh(command + " " + loop_->device() + " " + arguments);
    ASSERT_EQ(r.status, 0) << command << "\n" << r.err;
  }

  std::shared_ptr<KV::ByteStream> open() {
    auto stream = std::make_shared<KV::ByteStreamRawDisk>(loop_->name());
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed open is recorded
    // and the stream still returned.
    EXPECT_TRUE(stream->open(KV::ByteStream::kRead));
    EXPECT_EQ(stream->blockSize, GetParam());
    return stream;
  }

  // partx counts in 512-byte sectors whatever the device's sector size.
  uint64_t toPartxSectors(uint64_t blocks) const { return blocks * GetParam() / 512; }

  qmtest::TempDir dir_;
  // Declared after dir_ and so destroyed before it: the loop device goes while its backing file
  // still exists.
  std::unique_ptr<qmtest::LoopDevice> loop_;
};

TEST_P(PartitionMapDevice, GptWrittenBySgdisk) {
  QM_REQUIRE_PROGRAM("sgdisk");
  write("sgdisk -o -n 1:0:+4M -t 1:af00 -c 1:'Mac OS Base System' -n 2:0:+8M -t 2:8300 -c 2:'\xE6\x97\xA5\xE6\x9C\xAC'"
        " -n 3:0:+1M -t 3:ef00 >/dev/null");
  GPTPartitionMap map(open());
  EXPECT_TRUE(map.valid);
  EXPECT_EQ(map.blockSize, GetParam());
  const qmtest::SfdiskDump oracle = qmtest::sfdisk_dump(loop_->device());
  EXPECT_EQ(oracle.sector_size, GetParam());
  const std::vector<OraclePartition> partx = qmtest::partx_show(loop_->device());
  // The backup table must list the same partitions as the primary, so both are held against the
  // same oracle.
  for (const std::vector<GPTPartition>* list : {&map.primary, &map.backup}) {
    ASSERT_EQ(list->size(), 3u);
    ASSERT_EQ(oracle.partitions.size(), 3u);
    ASSERT_EQ(partx.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      const GPTPartition& p = (*list)[i];
      EXPECT_EQ(p.firstLBA, oracle.partitions[i].start);
      // lastLBA is the partition's last block, not the one after it, hence the + 1.
      EXPECT_EQ(p.lastLBA - p.firstLBA + 1, oracle.partitions[i].size);
      EXPECT_EQ(qmtest::guid_text(p.typeGUID), oracle.partitions[i].type);
      EXPECT_EQ(qmtest::guid_text(p.uniqueGUID), oracle.partitions[i].uuid);
      EXPECT_EQ(p.name, oracle.partitions[i].name);
      EXPECT_EQ(toPartxSectors(p.firstLBA), partx[i].start);
    }
  }
  std::vector<OraclePartition> sgdisk = qmtest::sgdisk_print(loop_->device());
  ASSERT_EQ(sgdisk.size(), 3u);
  EXPECT_EQ(map.primary[2].firstLBA, sgdisk[2].start);
}

TEST_P(PartitionMapDevice, MbrWrittenBySfdisk) {
  QM_REQUIRE_PROGRAM("sfdisk");
  // The fourth and fifth lines lie inside the extended partition of 6 to 38 MiB, so they become
  // logical partitions 5 and 6.
  write("printf 'label: dos\\nstart=1MiB,size=4MiB,type=83\\nstart=6MiB,size=32MiB,type=5\\n"
        "start=40MiB,size=4MiB,type=c\\nstart=8MiB,size=2MiB,type=83\\nstart=12MiB,size=4MiB,type=7\\n' | "
        "sfdisk -q --no-reread");
  MBRPartitionMap map(open());
  EXPECT_TRUE(map.valid);
  const qmtest::SfdiskDump oracle = qmtest::sfdisk_dump(loop_->device());
  EXPECT_EQ(oracle.sector_size, GetParam());
  // Reader order: first primary, the logical ones of the extended partition, last primary.
  const int order[] = {1, 5, 6, 3};
  ASSERT_EQ(map.partitions.size(), std::size(order));
  const std::vector<OraclePartition> partx = qmtest::partx_show(loop_->device());
  for (size_t i = 0; i < std::size(order); ++i) {
    // The oracles list by partition number, which is not the reader's order, so each partition is
    // looked up. A missing one is reported and compared as an empty record, so the loop goes on.
    auto byNumber = [&](const std::vector<OraclePartition>& list) {
      for (const OraclePartition& p : list)
        if (p.number == order[i]) return p;
      ADD_FAILURE() << "no partition " << order[i];
      return OraclePartition{};
    };
    const OraclePartition o = byNumber(oracle.partitions);
    EXPECT_EQ(map.partitions[i].startSector, o.start) << o.number;
    EXPECT_EQ(map.partitions[i].sectorCount, o.size) << o.number;
    // The tool prints the type in hexadecimal, so "c" must be read as 12.
    EXPECT_EQ(map.partitions[i].type, std::stoul(o.type, nullptr, 16)) << o.number;
    const OraclePartition x = byNumber(partx);
    EXPECT_EQ(toPartxSectors(map.partitions[i].startSector), x.start) << o.number;
    EXPECT_EQ(toPartxSectors(map.partitions[i].sectorCount), x.size) << o.number;
  }
}

TEST_P(PartitionMapDevice, AppleMapWrittenByParted) {
  QM_REQUIRE_PROGRAM("parted");
  write("parted -s", "mklabel mac mkpart HFS hfs+ 1MiB 9MiB mkpart Other hfs+ 9MiB 20MiB");
  APMPartitionMap map(open());
  EXPECT_TRUE(map.valid);
  EXPECT_EQ(map.blockSize, GetParam());
  // The map's own size must be the whole device: 131072 blocks of 512 bytes or 16384 of 4096. The
  // count is widened so that the product is computed in 64 bits.
  EXPECT_EQ(uint64_t{map.blockCount} * map.blockSize, 64ull << 20);
  const std::vector<OraclePartition> partx = qmtest::partx_show(loop_->device());
  // The whole lists are compared, so entries that parted adds of its own accord must appear in
  // both.
  ASSERT_EQ(map.partitions.size(), partx.size());
  for (size_t i = 0; i < partx.size(); ++i) {
    EXPECT_EQ(toPartxSectors(map.partitions[i].startBlock), partx[i].start) << i;
    EXPECT_EQ(toPartxSectors(map.partitions[i].blockCount), partx[i].size) << i;
    EXPECT_EQ(map.partitions[i].type, partx[i].type) << i;
    EXPECT_EQ(map.partitions[i].name, partx[i].name) << i;
  }
}

// Each test above runs once per sector size, on a new device each time.
INSTANTIATE_TEST_SUITE_P(SectorSizes, PartitionMapDevice, testing::Values(512u, 4096u));

}  // namespace
