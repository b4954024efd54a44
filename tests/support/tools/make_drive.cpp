// make-drive: builds the drives of the tool's chain on loop devices and leaves them attached for
// the commands that follow (the demo), then detaches them again.
#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "programs/byte_count.h"
#include "tests/support/attached_disk.h"
#include "tests/support/device_mounts_guard.h"
#include "tests/support/prepared_drive.h"
#include "tests/support/source_disk.h"

namespace {

using namespace qmtest;

const char kUsage[] =
    "usage: make-drive source DISK.img --image DMG [--partition-size BYTES] --partition KIND [--partition KIND]...\n"
    "       make-drive prepared DISK.img [--partitions N] [--size BYTES] [--no-app] [--backup-differs]\n"
    "       make-drive blank DISK.img [--size BYTES]\n"
    "       make-drive mark DEVICE [--no-app] [--backup-differs]\n"
    "       make-drive detach DEVICE\n"
    "source: a GPT disk whose partitions hold DMG as com.apple.recovery.boot/BaseSystem.dmg, one per\n"
    "  --partition, in order. KIND is one of\n"
    "    mounted=FOLDER  ext4 \"Archive\", mounted on FOLDER\n"
    "    recovery-hd     ext4 whose entry and volume are named \"Recovery HD\", unmounted\n"
    "    small-hfs       journaled HFS+ \"Boot Tools\" of 64 MiB, unmounted\n"
    "    large-hfs       the same, one sector over 1 GiB\n"
    "  --partition-size sets the size of every partition named after it (instead of its kind's\n"
    "  own, 64M for most: a larger image needs more).\n"
    "prepared: a drive laid out by diskutil partitionDisk (EFI, \"Ondavia\" 3GB, \"Ondavia Storage\" the\n"
    "  rest, 16MB volumes up to N partitions; default 3), entries 2 and 3 renamed with sgdisk, and\n"
    "  Ondavia.app on partition 2. BYTES (default 4G) takes K, M, G (powers of 1024).\n"
    "blank: a sparse drive without a table, for \"quillmore partition_dest\" to lay out.\n"
    "mark: renames entries 2 and 3 and puts Ondavia.app on partition 2 of a laid-out drive.\n"
    "source, prepared and blank print \"disk DEVICE\", \"partition N DEVICE\" for each partition and \"mounted DEVICE FOLDER\",\n"
    "and leave the disk attached: \"make-drive detach DEVICE\" unmounts and detaches it.\n";

// Returns 2 so that a verb can return the result directly; failures while working exit with 1
// instead.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "make-drive: %s\n%s", message.c_str(), kUsage);
  return 2;
}

bool source_partition(const std::string& kind, SourcePartition& out) {
  const std::string mounted = "mounted=";
  // rfind with position 0 tests for a prefix only. "mounted=/mnt/a" passes "/mnt/a" on, while a
  // bare "mounted=" names no folder and ends up as an unknown kind.
  if (kind.rfind(mounted, 0) == 0 && kind.size() > mounted.size()) out = mounted_volume(kind.substr(mounted.size()));
  else if (kind == "recovery-hd") out = recovery_medium();
  else if (kind == "small-hfs") out = small_hfs_partition();
  else if (kind == "large-hfs") out = large_hfs_partition();
  else return false;
  return true;
}

// Prints what the demo reads, then gives the disk up so that it stays attached.
template <typename Drive>
void report_and_release(Drive& drive) {
  std::printf("disk %s\n", drive.device().c_str());
  // Partition numbers printed below are positions in this list, counted from 1. When the list is
  // empty, the disk line is the whole report.
  const std::vector<std::string> nodes = partition_nodes(drive.device());
  for (size_t i = 0; i < nodes.size(); ++i) std::printf("partition %zu %s\n", i + 1, nodes[i].c_str());
  // A second pass keeps the partition lines together ahead of the mounted lines; a node with
  // several mount points gets a line for each.
  for (const std::string& node : nodes)
    for (const std::string& point : mount_points_of(node)) std::printf("mounted %s %s\n", node.c_str(), point.c_str());
  // Comes last, so that an exception from the lookups above leaves the disk still owned by
  // `drive`.
  drive.release();
}

int source(int argc, char** argv) {
  // Values from 256 up cannot collide with a character that getopt_long returns, such as '?' for
  // an unknown option.
  enum { kImage = 256, kPartition, kPartitionSize };
  const option options[] = {{"image", required_argument, nullptr, kImage},
                            {"partition", required_argument, nullptr, kPartition},
                            {"partition-size", required_argument, nullptr, kPartitionSize},
                            {nullptr, 0, nullptr, 0}};
  SourceDiskLayout layout;
  // Zero means that no size has been given yet, which is why an explicit 0 is refused below.
  uint64_t size = 0;
  for (int c; (c = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
    if (c == kImage) {
      layout.image = optarg;
    } else if (c == kPartitionSize) {
      // A size of 1000 leaves 488 over a multiple of 512 and is refused; 1024 passes.
      if (!parse_byte_count(optarg, size) || size == 0 || size % 512 != 0)
        return usage_error("bad --partition-size (whole sectors)");
    } else if (c == kPartition) {
      SourcePartition p;
      if (!source_partition(optarg, p)) return usage_error(std::string("unknown partition kind ") + optarg);
      // Options are handled in command-line order, so in "--partition small-hfs --partition-size
      // 128M --partition recovery-hd" the first partition keeps its own size and only the second
      // gets 128M.
      if (size != 0) p.size = size;
      layout.partitions.push_back(p);
    } else {
      return usage_error("unknown option");
    }
  }
  // optind now points at the first operand. For "source d.img --image x.dmg --partition small-hfs"
  // argc is 6 and optind 5, which leaves the one disk image expected.
  if (argc - optind != 1 || layout.image.empty() || layout.partitions.empty())
    return usage_error("expected DISK.img, --image and at least one --partition");
  // Built only after the whole command line has been checked, so a usage error creates no disk.
  SourceDisk disk(argv[optind], layout);
  report_and_release(disk);
  return 0;
}

// Reads the options of the prepared-drive verbs into `layout`: 0, or the status of a usage error.
int drive_options(int argc, char** argv, PreparedDriveLayout& layout) {
  // The layout keeps its defaults for options that are not given. The callers depend on a side
  // effect as well: getopt_long leaves the global optind at the operand, which they read as
  // argv[optind] after a 0 return.
  enum { kPartitions = 256, kSize, kNoApp, kBackupDiffers };
  const option options[] = {{"partitions", required_argument, nullptr, kPartitions},
                            {"size", required_argument, nullptr, kSize},
                            {"no-app", no_argument, nullptr, kNoApp},
                            {"backup-differs", no_argument, nullptr, kBackupDiffers},
                            {nullptr, 0, nullptr, 0}};
  uint64_t value = 0;
  for (int c; (c = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
    switch (c) {
      case kPartitions:
        // The lower bound leaves room for entries 2 and 3, which get renamed, and 128 is the usual
        // number of entries in a GPT. The check also makes the cast to unsigned lossless.
        if (!parse_byte_count(optarg, value) || value < 3 || value > 128) return usage_error("--partitions takes 3 to 128");
        layout.partitions = static_cast<unsigned>(value);
        break;
      case kSize:
        if (!parse_byte_count(optarg, value) || value == 0) return usage_error("bad --size");
        layout.size = value;
        break;
      case kNoApp: layout.with_app = false; break;
      case kBackupDiffers: layout.backup_differs = true; break;
      default: return usage_error("unknown option");
    }
  }
  if (argc - optind != 1) return usage_error("expected one disk");
  return 0;
}

int prepared(int argc, char** argv) {
  PreparedDriveLayout layout;
  // A non-zero status means the usage message is already printed, so it is passed straight on as
  // the exit status.
  if (int status = drive_options(argc, argv, layout)) return status;
  PreparedDrive drive(argv[optind], layout);
  report_and_release(drive);
  return 0;
}

int blank(int argc, char** argv) {
  PreparedDriveLayout layout;
  if (int status = drive_options(argc, argv, layout)) return status;
  // Takes nothing but the size from the layout, because no partitions are made here.
  AttachedDisk drive(argv[optind], layout.size);
  report_and_release(drive);
  return 0;
}

int mark(int argc, char** argv) {
  PreparedDriveLayout layout;
  if (int status = drive_options(argc, argv, layout)) return status;
  // The operand here is the device of a drive that is already attached. Nothing is attached by
  // this verb, so there is nothing to report or release.
  mark_prepared_drive(argv[optind], layout);
  return 0;
}

int detach(int argc, char** argv) {
  // argc counts the verb itself, so 2 means exactly one operand. This verb takes no options and
  // does not go through getopt.
  if (argc != 2) return usage_error("expected DEVICE");
  std::string error;
  if (detach_disk(argv[1], error)) return 0;
  std::fprintf(stderr, "make-drive: %s\n", error.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The handlers share one signature, so a new verb needs an entry here, a line in the usage text
  // and its name in the message below.
  const std::map<std::string, int (*)(int, char**)> verbs = {
      {"source", source}, {"prepared", prepared}, {"blank", blank}, {"mark", mark}, {"detach", detach}};
  // Checking the name first means that at() below cannot throw for an unknown verb. The argc test
  // must come before argv[1] is used.
  if (argc < 2 || !verbs.count(argv[1])) return usage_error("expected source, prepared, blank, mark or detach");
  // Shifting argc and argv by one puts the verb where getopt_long expects the program name, which
  // it skips.
  try {
    // The verb's own options start after the verb.
    return verbs.at(argv[1])(argc - 1, argv + 1);
  } catch (const std::exception& e) {
    // Catching here makes sure that the stack is unwound and the destructors of a half-finished
    // verb run; with an uncaught exception the program may end without that.
    std::fprintf(stderr, "make-drive: %s\n", e.what());
    return 1;
  }
}
