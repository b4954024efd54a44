/*
 * Recognises a prepared drive by its partition table, picks its destination partition and can lay
 * out a new drive. Recognition and the partition lookup both go through one read-only table
 * reader, and nothing is cached, so each call reads the disk again. A destination is found by
 * taking a snapshot of the disks, picking the first drive that qualifies, and matching the start
 * of its table entry to a partition of that snapshot. The two public choosers share this path;
 * only one of them goes on to check and unmount the partition.
 */
#include "tool/prepared_drive.h"

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/format.h"
#include "foundation/uuid.h"
#include "platform/device_names.h"
#include "platform/iokit/block_device_state.h"
#include "storage/byte_stream_raw_disk.h"
#include "storage/partition_maps.h"
#include "tool/destination.h"
#include "tool/disk_helpers.h"
#include "tool/tool_error.h"

namespace {

const KV::uuid_bytes kHFSPlusPartitionType = KV::parse_uuid("48465300-0000-11AA-AA11-00306543ECAC");
const char* const kBootEntryName = "com.korvanelabs.recoveryboot";
const char* const kDestEntryName = "com.korvanelabs.recoverydest";

bool same_entry(const GPTPartition& a, const GPTPartition& b) {
  return a.typeGUID == b.typeGUID && a.uniqueGUID == b.uniqueGUID && a.firstLBA == b.firstLBA &&
         a.lastLBA == b.lastLBA && a.name == b.name;
}

bool is_role_entry(const GPTPartition& entry, const char* name) {
  return entry.name == name && entry.typeGUID == kHFSPlusPartitionType;
}

// The used primary entries of a prepared drive, and the table's block size; nothing when the
// disk is not one.
struct PreparedTable {
  std::vector<GPTPartition> entries;
  uint32_t blockSize = 512;
};

std::optional<PreparedTable> read_prepared_table(const std::string& raw_path) {
  auto stream = std::make_shared<KV::ByteStreamRawDisk>(raw_path);
  if (!stream->open(KV::ByteStream::kRead)) return std::nullopt;
  GPTPartitionMap map(stream);
  // The size test also guards the fixed indexes 1 and 2 used just below.
  if (!map.valid || map.primary.size() < 3) return std::nullopt;
  if (!is_role_entry(map.primary[kSourceEntryIndex], kBootEntryName) ||
      !is_role_entry(map.primary[kDestinationEntryIndex], kDestEntryName)) {
    return std::nullopt;
  }
  // With the lengths equal, the loop can index both lists by the same position; equal entries in a
  // different order are refused too.
  if (map.backup.size() != map.primary.size()) return std::nullopt;
  for (size_t i = 0; i < map.primary.size(); ++i) {
    if (!same_entry(map.primary[i], map.backup[i])) return std::nullopt;
  }
  return PreparedTable{std::move(map.primary), map.blockSize};
}

// The destination partition of the first prepared drive, inside the step "find_dest": true with
// its device path; false with error 7 after logging "failed".
bool choose_destination(LogContext* context, std::string& destination, KV::ErrorSlot error) {
  // The two pointers below point into this snapshot, so the path is copied out before it goes
  // away.
  const std::vector<KV::Disk> disks = KV::get_disks();
  const KV::Disk* drive = first_prepared_drive(disks);
  const KV::Disk* partition = drive != nullptr ? prepared_partition(*drive, kDestinationEntryIndex) : nullptr;
  if (partition == nullptr) {
    set_error(error, ToolError::destination_not_found, "Failed to find clone destination.");
    LogContext::print(context, 1, "%s", "failed");
    return false;
  }
  destination = partition->devicePath;
  return true;
}

}  // namespace

// On false, `entry_count` keeps whatever the caller had in it.
bool is_prepared_drive(const std::string& raw_path, size_t* entry_count) {
  const std::optional<PreparedTable> table = read_prepared_table(raw_path);
  if (!table) return false;
  if (entry_count != nullptr) *entry_count = table->entries.size();
  return true;
}

const KV::Disk* first_prepared_drive(const std::vector<KV::Disk>& disks) {
  for (const KV::Disk& disk : disks) {
    size_t count = 0;
    // The count is set only when the first test succeeds, so the order matters. A table of 3 used
    // entries on a disk listed with 2 partitions is passed over.
    if (is_prepared_drive(disk.devicePath, &count) && count == disk.children.size()) return &disk;
  }
  return nullptr;
}

// The result points into `drive.children` and is valid only as long as the caller's snapshot.
const KV::Disk* prepared_partition(const KV::Disk& drive, size_t entry_index) {
  const std::optional<PreparedTable> table = read_prepared_table(drive.devicePath);
  if (!table || entry_index >= table->entries.size()) return nullptr;
  const GPTPartition& entry = table->entries[entry_index];
  uint64_t start = 0;
  // The block number comes from the disk: with 512-byte blocks, 2^55 would wrap to 0 and could
  // match a wrong partition.
  if (__builtin_mul_overflow(entry.firstLBA, uint64_t{table->blockSize}, &start)) return nullptr;
  // The system's partition list links the two sides: block 409640 of 512 bytes gives start
  // 209735680, the known partition with that start gives a device name, and the name selects the
  // snapshot's record.
  for (const platform::iokit::BlockDeviceState& known :
       platform::iokit::read_partitions(platform::iokit::SysfsReader(), platform::device_name_of_raw_path(drive.devicePath))) {
    if (known.start != start) continue;
    for (const KV::Disk& partition : drive.children) {
      if (platform::device_name_of_raw_path(partition.devicePath) == known.name) return &partition;
    }
  }
  return nullptr;
}

bool choose_dest(LogContext* context, std::string& destination, KV::ErrorSlot error) {
  LogScope scope(context, "find_dest");
  if (!choose_destination(context, destination, error)) return false;
  LogContext::print(context, 3, "disk: %s", destination.c_str());
  return true;
}

bool find_dest(LogContext* context, std::string& destination, KV::ErrorSlot error) {
  LogScope scope(context, "find_dest");
  if (!choose_destination(context, destination, error)) return false;
  // Whatever keeps the partition from being written is known before its volume is unmounted.
  std::string why;
  // The detailed reason goes to the step log, while the error carries only the system's text for
  // the returned number.
  if (const int refusal = destination_refusal(destination, true, {}, why); refusal != 0) {
    LogContext::print(context, 2, "%s", why.c_str());
    set_error(error, ToolError::destination_not_opened, "Failed to open disk (%s)", std::strerror(refusal));
    scope.fail("can't take %s", destination.c_str());
    return false;
  }
  if (!unmount_destination(destination, error)) {
    scope.fail("can't unmount %s", destination.c_str());
    return false;
  }
  LogContext::print(context, 3, "disk: %s", destination.c_str());
  return true;
}

bool partition_destination(LogContext* context, const std::string& disk, KV::ErrorSlot error) {
  LogScope scope(context, "partitionDestination");
  // After the scheme come two groups of format, name and size, so the "2" must change with them;
  // "R" gives the last partition the remaining space.
  const std::vector<std::string> arguments{"partitionDisk", disk, "2", "GPT", "hfs+", "Ondavia", "3GB",
                                           "hfs+", "Ondavia Storage", "R"};
  std::string output;
  const int status = run_diskutil(arguments, output);
  if (status == 0) return true;
  std::string command = diskutil_path();
  // The quotes are only for the message; the command itself ran from the argument list.
  for (const std::string& argument : arguments) command += " \"" + argument + "\"";
  trim_whitespace(command);
  const std::string message =
      format_str("Command '%s' failed with status %d:\n%s\n", command.c_str(), status, output.c_str());
  // The message quotes another program's output, which may hold any bytes, so it passes through
  // valid_utf8 before it is stored.
  if (error != nullptr) {
    *error = std::make_shared<KV::Error>(KV::error_domain_disk_imager, valid_utf8(message), -1);
  }
  scope.fail("%s (%s)", message.c_str(), output.c_str());
  return false;
}
