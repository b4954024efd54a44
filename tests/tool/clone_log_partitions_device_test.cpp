// The step-log lines that describe a disk's partition map, for maps written by sgdisk, sfdisk
// and parted onto loop devices with 512- and 4096-byte sectors, against what sfdisk and partx
// list for the same devices.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/byte_stream_raw_disk.h"
#include "tests/support/environment.h"
#include "tests/support/loop_disk_fixture.h"
#include "tests/support/partition_oracles.h"
#include "tests/support/step_log_file.h"
#include "tool/log_partitions.h"

namespace {

using qmtest::OraclePartition;

// The lines of one entry: "<kind> <i>[: <name>]" four spaces in, its fields six spaces in.
void add_entry(std::vector<std::string>& lines, const std::string& title, uint64_t start, uint64_t size,
               const std::string& type) {
  lines.push_back("[I]     " + title);
  lines.push_back("[I]       start_lba: " + std::to_string(start));
  lines.push_back("[I]       size_lba: " + std::to_string(size));
  lines.push_back("[I]       type: " + type);
}

class LogPartitionsDevice : public qmtest::LoopDiskFixture {
 protected:
  // What log_partitions writes for the device, read through a raw-disk stream.
  std::vector<std::string> logged() {
    auto stream = std::make_shared<KV::ByteStreamRawDisk>(loop_->name());
    EXPECT_TRUE(stream->open(KV::ByteStream::kRead));
    stream->seek(12345 * 512);  // the readers position the stream themselves
    qmtest::StepLogFile log;
    log_partitions(log.context(), stream);
    EXPECT_EQ(log.context()->indent, -1);
    return log.lines();
  }
};

TEST_P(LogPartitionsDevice, GptIsListedAndNotItsProtectiveMbr) {
  QM_REQUIRE_PROGRAM("sgdisk");
  write("sgdisk -o -n 1:0:+4M -t 1:af00 -c 1:'Mac OS Base System' -n 2:0:+8M -t 2:8300 -c 2:'\xE6\x97\xA5\xE6\x9C\xAC'"
            " -n 3:0:+1M -t 3:ef00 >/dev/null");
  const qmtest::SfdiskDump oracle = qmtest::sfdisk_dump(loop_->device());
  ASSERT_EQ(oracle.label, "gpt");
  ASSERT_EQ(oracle.partitions.size(), 3u);
  std::vector<std::string> expected = {"[I] partitions started", "[I]   gpt entries: 3"};
  for (size_t i = 0; i < oracle.partitions.size(); ++i) {
    const OraclePartition& p = oracle.partitions[i];
    add_entry(expected, "gpt " + std::to_string(i) + ": " + p.name, p.start, p.size, p.type);
  }
  expected.push_back("[I]   completed");
  EXPECT_EQ(logged(), expected);
}

TEST_P(LogPartitionsDevice, MbrIsListedWithItsLogicalPartitions) {
  QM_REQUIRE_PROGRAM("sfdisk");
  write("printf 'label: dos\\nstart=1MiB,size=4MiB,type=83\\nstart=6MiB,size=32MiB,type=5\\n"
            "start=40MiB,size=4MiB,type=c\\nstart=8MiB,size=2MiB,type=af\\nstart=12MiB,size=4MiB,type=7\\n' | "
            "sfdisk -q --no-reread");
  const qmtest::SfdiskDump oracle = qmtest::sfdisk_dump(loop_->device());
  ASSERT_EQ(oracle.label, "dos");
  // The reader's order: the first primary, the logical ones in place of their extended
  // partition, which is not listed itself, then the last primary.
  const int order[] = {1, 5, 6, 3};
  std::vector<std::string> expected = {"[I] partitions started", "[I]   mbr entries: 4"};
  for (size_t i = 0; i < std::size(order); ++i) {
    const OraclePartition* p = nullptr;
    for (const OraclePartition& candidate : oracle.partitions)
      if (candidate.number == order[i]) p = &candidate;
    ASSERT_NE(p, nullptr) << order[i];
    add_entry(expected, "mbr " + std::to_string(i), p->start, p->size, std::to_string(std::stoul(p->type, nullptr, 16)));
  }
  expected.push_back("[I]   completed");
  EXPECT_EQ(logged(), expected);
}

TEST_P(LogPartitionsDevice, AppleMapIsListedWithEveryEntry) {
  QM_REQUIRE_PROGRAM("parted");
  write("parted -s", "mklabel mac mkpart \"'Mac OS Base System'\" hfs+ 1MiB 9MiB mkpart Other hfs+ 9MiB 20MiB");
  // Every entry of the map: the map itself, the two partitions and the free stretches.
  const std::vector<OraclePartition> oracle = qmtest::partx_show(loop_->device());
  ASSERT_GE(oracle.size(), 3u);
  std::vector<std::string> expected = {"[I] partitions started", "[I]   apm entries: " + std::to_string(oracle.size())};
  for (size_t i = 0; i < oracle.size(); ++i) {
    const OraclePartition& p = oracle[i];
    add_entry(expected, "apm " + std::to_string(i) + ": " + p.name, fromPartxSectors(p.start),
              fromPartxSectors(p.size), p.type);
  }
  expected.push_back("[I]   completed");
  EXPECT_EQ(logged(), expected);
}

TEST_P(LogPartitionsDevice, DiskWithoutMapSaysSo) {
  const std::vector<std::string> expected = {"[I] partitions started", "[I]   partition map invalid",
                                             "[I]   completed"};
  EXPECT_EQ(logged(), expected);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, LogPartitionsDevice, testing::Values(512u, 4096u));

}  // namespace
