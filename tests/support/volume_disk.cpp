/*
 * Partitions a sparse image with sfdisk, attaches it to a loop device and formats its partitions
 * in order. The steps sit in void helpers because a gtest ASSERT can only return from a void
 * function; each caller then checks HasFatalFailure to stop.
 */
#include "tests/support/volume_disk.h"

#include <gtest/gtest.h>

#include "programs/hfsplus_format/hfsplus_format.h"
#include "tests/support/command.h"

namespace qmtest {
namespace {

void make_volume(const std::string& node, const std::string& format) {
  if (format.empty()) return;
  if (format == "hfsplus") {
    hfsplus::FormatOptions options;
    options.target = node;
    options.volume_name = volume_disk_hfs_name;
    hfsplus::FormatReport report;
    std::string error;
    ASSERT_TRUE(hfsplus::format_volume(options, report, error)) << error;
    return;
  }
  CommandResult made = format == "ext4" ? run({"mkfs.ext4", "-q", "-F", node}) : run({"mkfs.vfat", node});
  ASSERT_EQ(made.status, 0) << made.err;
}

void lay_out(const std::string& image, uint64_t size, const std::string& label, const std::vector<PartitionVolume>& parts,
             std::unique_ptr<LoopDevice>& loop) {
  make_sparse_file(image, size);
  std::string script = "label: " + label + "\n";
  for (const auto& p : parts) script += p.sfdisk_line + "\n";
  CommandOptions options;
  options.input = script;
  CommandResult r = run({"sfdisk", "-q", image}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  loop = std::make_unique<LoopDevice>(image, 0, true);
  ASSERT_TRUE(loop->ok());
  for (size_t i = 0; i < parts.size(); ++i) {
    // Partition numbers start at 1, so parts[0] is formatted through the node of partition 1.
    make_volume(loop->partition(static_cast<int>(i) + 1), parts[i].format);
    // A failed ASSERT in make_volume leaves only make_volume, so the loop has to stop itself.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace

std::unique_ptr<LoopDevice> make_volume_disk(const std::string& image, uint64_t size, const std::string& label,
                                             const std::vector<PartitionVolume>& parts) {
  std::unique_ptr<LoopDevice> loop;
  lay_out(image, size, label, parts, loop);
  // The device may already be attached when formatting fails. A fatal failure from earlier in the
  // same test also gives null.
  if (::testing::Test::HasFatalFailure()) loop.reset();
  return loop;
}

}  // namespace qmtest
