#include "programs/diskutil/partition_disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/process.h"
#include "platform/iokit/block_device_state.h"
#include "platform/sys/device_in_use.h"
#include "platform/unique_descriptor.h"
#include "platform/volumes/volume_mount.h"
#include "programs/diskutil/deferred_finder_info_writer.h"
#include "programs/diskutil/gpt_writer.h"
#include "programs/diskutil/partition_plan.h"
#include "programs/hfsplus_format/hfsplus_format.h"
#include "programs/hfsplus_format/hfsplus_unicode.h"

namespace diskutil {
namespace {

constexpr const char* fat_formatter = "/usr/sbin/mkfs.vfat";
// The EFI system partition is small: its two allocation tables are a few megabytes, written in
// seconds even to a slow drive.
constexpr auto fat_format_limit = std::chrono::minutes(2);
// Nodes of new partitions appear in /dev as the kernel adds them; a moment is plenty.
constexpr auto node_wait = std::chrono::seconds(5);
constexpr uint32_t hfs_block_size = 4096;

bool refuse(std::string& error, std::string message) {
  error = std::move(message);
  return false;
}

std::string trimmed(std::string text) {
  while (!text.empty() && std::strchr(" \t\r\n", text.back()) != nullptr) text.pop_back();
  return text;
}

std::string name_of(const std::string& device) { return device.substr(device.rfind('/') + 1); }

// The device node of each planned partition, in plan order, once the kernel has them all.
bool partition_nodes(const std::string& disk, size_t count, std::vector<std::string>& nodes, std::string& error) {
  const auto until = std::chrono::steady_clock::now() + node_wait;
  for (;;) {
    nodes.clear();
    std::vector<platform::iokit::BlockDeviceState> partitions =
        platform::iokit::read_partitions(platform::iokit::SysfsReader(), name_of(disk));
    std::sort(partitions.begin(), partitions.end(),
              [](const auto& a, const auto& b) { return a.number.value_or(0) < b.number.value_or(0); });
    for (const platform::iokit::BlockDeviceState& p : partitions) {
      if (p.number == nodes.size() + 1 && access(("/dev/" + p.name).c_str(), F_OK) == 0) nodes.push_back("/dev/" + p.name);
    }
    if (nodes.size() == count) return true;
    if (std::chrono::steady_clock::now() > until) return refuse(error, "the new partitions of " + disk + " did not appear");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool format_fat32(const std::string& node, std::string& error) {
  std::string output;
  int status = KV::Process::run(fat_formatter, {"-F", "32", "-n", efi_volume_label, node}, output, fat_format_limit);
  if (status == 0) return true;
  return refuse(error, "cannot format " + node + " as FAT32 (status " + std::to_string(status) + "): " + trimmed(output));
}

bool format_hfs_plus(const std::string& node, const volume_request& volume, std::string& error) {
  hfsplus::FormatOptions options;
  options.target = node;
  options.volume_name = volume.name;
  options.block_size = hfs_block_size;
  options.journaled = volume.format == volume_format::journaled_hfs_plus;
  hfsplus::FormatReport report;
  std::string why;
  if (hfsplus::format_volume(options, report, why)) return true;
  return refuse(error, "cannot format " + node + " as HFS+: " + why);
}

// The layout of `request` on the disk as it is, and the room it has; false with a message when
// the disk cannot be read or is too small. Nothing is written.
bool plan_layout(const std::string& disk, const partition_request& request, disk_room& room,
                 std::vector<planned_partition>& plan, std::string& error) {
  gpt_writer reader;
  if (!reader.open(disk, error)) return false;
  room = reader.room();
  return plan_partitions(request, room, plan, error);
}

// The refusal `message`, after mounting again, as they were, the volumes that were unmounted for
// a table that is not going to be written.
bool refuse_and_remount(const std::vector<platform::volumes::unmounted_volume>& unmounted, const say_function& say,
                        std::string& error, std::string message) {
  for (auto it = unmounted.rbegin(); it != unmounted.rend(); ++it) {
    std::string why;
    platform::volumes::volume_error failure;
    if (!write_deferred_finder_info(*it, why) || !platform::volumes::remount_volume(*it, failure)) {
      message += "; " + it->source + " could not be mounted again on " + it->mount_point + ": " +
                 (why.empty() ? failure.message : why);
      continue;
    }
    say("Mounted " + it->source + " again on " + it->mount_point);
  }
  return refuse(error, std::move(message));
}

const char* format_text(volume_format format) {
  return format == volume_format::journaled_hfs_plus ? "journaled HFS+" : "HFS+";
}

}  // namespace

bool partition_disk(const partition_request& request, const say_function& say, std::string& error) {
  platform::volumes::volume_error failure;
  std::string disk;
  uint64_t number = 0;
  if (!platform::volumes::resolve_block_device(request.disk, disk, number, failure)) return refuse(error, failure.message);
  const platform::iokit::SysfsReader sysfs;
  const std::optional<std::string> folder = platform::iokit::block_device_folder(sysfs, name_of(disk));
  if (folder && platform::iokit::is_partition_folder(sysfs, *folder))
    return refuse(error, disk + " is a partition, not a whole disk");
  for (const volume_request& v : request.volumes) {
    std::u16string stored;
    if (!hfsplus::to_hfs_name(v.name, stored) || stored.size() > 255)
      return refuse(error, "the volume name \"" + v.name + "\" is not valid UTF-8 of at most 255 UTF-16 units");
  }

  // Whatever keeps the disk from being taken, apart from its volumes, which go next, is known
  // before the first of them is unmounted; so is a disk too small for the layout.
  if (const platform::sys::device_use use = platform::sys::device_in_use(number, platform::sys::unmounted_first::every_volume);
      use.error != 0)
    return refuse(error, disk + " cannot be taken: " + use.why);
  disk_room room;
  std::vector<planned_partition> plan;
  if (!plan_layout(disk, request, room, plan, error)) return false;

  std::vector<platform::volumes::unmounted_volume> unmounted;
  const bool freed = platform::volumes::unmount_disk(disk, unmounted, failure);
  for (const auto& volume : unmounted) say("Unmounted " + volume.mount_point);
  if (!freed) return refuse_and_remount(unmounted, say, error, failure.message);
  {
    // Held while the table changes: whatever else still uses the disk (a mount in another mount
    // namespace, a program that holds it exclusively) makes this open fail.
    platform::UniqueDescriptor exclusive(open(disk.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
    if (exclusive.get() < 0)
      return refuse_and_remount(unmounted, say, error, disk + " is in use: " + std::strerror(errno));
    gpt_writer writer;
    if (!writer.open(disk, error)) return refuse_and_remount(unmounted, say, error, error);
    // What the disk's volumes left to be written to them goes with the new table.
    if (!writer.write(plan, error)) return false;
  }
  say("Wrote a GUID partition table with " + std::to_string(plan.size()) + " partitions to " + disk);

  std::vector<std::string> nodes;
  if (!partition_nodes(disk, plan.size(), nodes, error)) return false;
  for (size_t i = 0; i < plan.size(); ++i) {
    const planned_partition& p = plan[i];
    const std::string size = std::to_string(p.size * room.sector_size) + " bytes";
    if (p.efi) {
      say("Formatting " + nodes[i] + " (" + size + ") as FAT32 named \"" + efi_volume_label + "\"");
      if (!format_fat32(nodes[i], error)) return false;
    } else {
      const volume_request& v = request.volumes[p.volume];
      say("Formatting " + nodes[i] + " (" + size + ") as " + format_text(v.format) + " named \"" + v.name + "\"");
      if (!format_hfs_plus(nodes[i], v, error)) return false;
    }
  }
  say("Finished partitioning " + disk);
  return true;
}

}  // namespace diskutil
