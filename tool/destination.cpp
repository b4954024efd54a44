/*
 * Resolves a destination to its block device, decides whether it may be taken, and lists or
 * unmounts its volumes. Nothing is kept between calls: each starts from a fresh lookup of the
 * device. The refusal check changes nothing, so it belongs before the unmount.
 */
#include "tool/destination.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>

#include "platform/iokit/system_disk.h"
#include "platform/sys/block_device_node.h"
#include "platform/sys/confined_path.h"
#include "platform/sys/device_in_use.h"
#include "platform/sys/device_mounts.h"
#include "platform/sys/mount_table.h"
#include "tool/disk_helpers.h"
#include "tool/tool_error.h"

bool resolve_destination(const std::string& given, std::string& device, KV::ErrorSlot error) {
  std::string path;
  uint64_t number = 0;
  if (const int failure = platform::sys::canonical_block_device(given, path, number); failure != 0) {
    set_error(error, ToolError::destination_not_opened, "Failed to open disk (%s)", std::strerror(failure));
    return false;
  }
  // Set only on success; after a failure the caller's string is unchanged.
  device = path;
  return true;
}

int destination_refusal(const std::string& device, bool own_mounts_go_first, const std::vector<KeptFile>& kept,
                        std::string& why) {
  std::string path;
  uint64_t number = 0;
  if (const int failure = platform::sys::canonical_block_device(device, path, number); failure != 0) {
    why = device + ": " + std::strerror(failure);
    return failure;
  }
  const platform::sys::device_use use = platform::sys::device_in_use(
      number, own_mounts_go_first ? platform::sys::unmounted_first::own_volumes : platform::sys::unmounted_first::nothing);
  if (use.error != 0) {
    why = use.why;
    return use.error;
  }
  for (const KeptFile& file : kept) {
    // An open descriptor wins over the stored path, which may lead to another file by now.
    const std::string reached = file.descriptor >= 0 ? platform::sys::descriptor_path(file.descriptor) : file.path;
    const std::optional<uint64_t> holder = reached.empty() ? std::nullopt : platform::iokit::device_holding(reached);
    if (!holder) continue;
    // Matching against each overlapping device, not just the destination's own number, refuses a
    // whole disk for a file that lies on an overlapping partition.
    for (const platform::sys::block_device_id& part : use.overlapping) {
      if (part.number != *holder) continue;
      why = path + " holds " + file.path;
      return EBUSY;
    }
  }
  return 0;
}

std::vector<std::string> device_mount_points(const std::string& device) {
  std::string path;
  uint64_t number = 0;
  if (platform::sys::canonical_block_device(device, path, number) != 0) return {};
  std::error_code ec;
  const std::vector<platform::sys::mount_entry> table = platform::sys::read_mount_table(ec);
  std::vector<std::string> points;
  // The lookup's path and number are used here, not the name as given, so a link to the node finds
  // the same mounts.
  for (const platform::sys::mount_entry& mount : platform::sys::mounts_of_device(path, number, table))
    points.push_back(mount.target);
  return points;
}

bool unmount_destination(const std::string& device, KV::ErrorSlot error) {
  // An empty list means there is nothing to unmount and counts as success.
  if (device_mount_points(device).empty()) return true;
  // By its node: every mount of the device goes, not only the one on top.
  return unmount_volume(device, error);
}
