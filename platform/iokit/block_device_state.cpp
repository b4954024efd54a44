/*
 * Turns sysfs folders into BlockDeviceState values in two steps: a name is resolved to the
 * device's own folder, then the files there fill the state. Lookups of one device, of a disk's
 * partitions and of the whole block class share these steps and so agree on what counts as a
 * device. The files are read one after another, so a device can go between two reads; an empty
 * result without an error code covers that. Many steps test the error code after a read and would
 * take an older error for their own, so it must be clear on entry.
 */
#include "platform/iokit/block_device_state.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>

#include "platform/decimal_number.h"
#include "platform/iokit/registry.h"

namespace platform::iokit {
namespace {

// sysfs counts sizes and starts in 512-byte sectors, whatever the device's block size.
constexpr uint64_t sysfs_sector = 512;

// sectors * 512 when it fits the registry's signed 64-bit properties.
std::optional<uint64_t> sectors_in_bytes(std::optional<uint64_t> sectors) {
  // Dividing the limit avoids overflow in the product: the largest count accepted is 2^54 - 1
  // sectors, which gives 2^63 - 512 bytes.
  if (!sectors || *sectors > static_cast<uint64_t>(INT64_MAX) / sysfs_sector) return std::nullopt;
  return *sectors * sysfs_sector;
}

bool kernel_order(const std::string& a, const std::string& b) { return compare_kernel_names(a, b) < 0; }

// Expects `folder` to be the one block_device_folder gives for `name`. A failed read discards the
// whole state, as does a missing size or identity; a missing number, start, device or diskseq only
// leaves its field empty.
std::optional<BlockDeviceState> state_at(const SysfsReader& sysfs, const std::string& name, const std::string& folder,
                                         std::error_code& ec) {
  BlockDeviceState state;
  state.name = name;
  std::optional<uint64_t> size = device_size_in_bytes(sysfs, folder, ec);
  if (ec) return std::nullopt;
  std::optional<NodeIdentity> node = sysfs.identity(folder, ec);
  if (ec || !size || !node) return std::nullopt;
  state.size = *size;
  state.node = *node;
  state.device = device_number_at(sysfs, folder, ec);
  if (ec) return std::nullopt;
  std::string disk_folder = folder;
  state.partition = is_partition_folder(sysfs, folder, ec);
  if (ec) return std::nullopt;
  if (state.partition) {
    state.number = partition_number(sysfs, folder, ec);
    if (ec) return std::nullopt;
    // The start is in sectors too: 2048 becomes byte 1048576.
    state.start = sectors_in_bytes(sysfs.read_number(folder + "/start", ec));
    if (ec) return std::nullopt;
    disk_folder = parent_path(folder);
    state.disk = last_component(disk_folder);
  } else {
    state.disk = name;
  }
  // Read from the disk's folder for a partition as well, so that both carry the same medium's
  // number.
  state.diskseq = sysfs.read_number(disk_folder + "/diskseq", ec);
  if (ec) return std::nullopt;
  return state;
}

}  // namespace

// Here a failed read looks the same as a missing device; callers that must tell them apart pass an
// error code.
std::optional<std::string> block_device_folder(const SysfsReader& sysfs, const std::string& name) {
  std::error_code ignored;
  return block_device_folder(sysfs, name, ignored);
}

std::optional<std::string> block_device_folder(const SysfsReader& sysfs, const std::string& name, std::error_code& ec) {
  if (!is_kernel_name(name)) return std::nullopt;
  auto path = sysfs.resolve("class/block/" + name, ec);
  if (!path || last_component(*path) != name || !sysfs.is_folder(*path, ec)) return std::nullopt;
  // A missing "hidden" file counts as 0. A failed read yields 0 as well, so ec is tested after it.
  if (sysfs.read_number(*path + "/hidden", ec).value_or(0) != 0 || ec) return std::nullopt;
  return path;
}

bool is_partition_folder(const SysfsReader& sysfs, const std::string& folder) {
  std::error_code ignored;
  return is_partition_folder(sysfs, folder, ignored);
}

bool is_partition_folder(const SysfsReader& sysfs, const std::string& folder, std::error_code& ec) {
  return sysfs.exists(folder + "/partition", ec);
}

std::optional<uint32_t> partition_number(const SysfsReader& sysfs, const std::string& folder, std::error_code& ec) {
  // Tables number their entries from 1.
  auto number = sysfs.read_number(folder + "/partition", ec);
  if (!number || *number == 0 || *number > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*number);
}

std::optional<uint64_t> device_number_at(const SysfsReader& sysfs, const std::string& folder, std::error_code& ec) {
  auto text = sysfs.read_raw(folder + "/dev", 64, ec);
  if (!text) return std::nullopt;
  const size_t colon = text->find(':');
  if (colon == std::string::npos) return std::nullopt;
  // "8:17" gives major 8 and minor 17; both halves must parse as 32-bit numbers.
  auto major_number = parse_decimal_as<uint32_t>(std::string_view(*text).substr(0, colon));
  auto minor_number = parse_decimal_as<uint32_t>(std::string_view(*text).substr(colon + 1));
  if (!major_number || !minor_number) return std::nullopt;
  return makedev(*major_number, *minor_number);
}

std::optional<uint64_t> device_size_in_bytes(const SysfsReader& sysfs, const std::string& folder, std::error_code& ec) {
  return sectors_in_bytes(sysfs.read_number(folder + "/size", ec));
}

bool for_each_partition_name(const SysfsReader& sysfs, const std::string& disk_folder,
                             const std::function<bool(const std::string& name)>& visit, std::error_code& ec) {
  std::error_code child_error;
  const bool listed = sysfs.for_each_name(
      disk_folder,
      [&](const std::string& child) {
        const std::string folder = disk_folder + "/" + child;
        // An entry that is no partition is skipped and the walk goes on; a failed read stops it,
        // since the answer for that entry is unknown.
        if (!is_kernel_name(child) || !is_partition_folder(sysfs, folder, child_error) ||
            block_device_folder(sysfs, child, child_error) != folder)
          return !child_error;
        return visit(child);
      },
      ec);
  // Without this, a walk stopped by a failed read would look like one that `visit` ended.
  if (child_error) {
    ec = child_error;
    return false;
  }
  return listed;
}

std::optional<BlockDeviceState> read_block_device(const SysfsReader& sysfs, const std::string& name) {
  std::error_code ignored;
  return read_block_device(sysfs, name, ignored);
}

std::optional<BlockDeviceState> read_block_device(const SysfsReader& sysfs, const std::string& name,
                                                  std::error_code& ec) {
  auto folder = block_device_folder(sysfs, name, ec);
  if (!folder) return std::nullopt;
  return state_at(sysfs, name, *folder, ec);
}

BlockDeviceListing read_block_devices(const SysfsReader& sysfs) {
  BlockDeviceListing listing;
  std::vector<std::string> names = sysfs.list("class/block", listing.error);
  // The block class is there on every machine with sysfs: without it nothing is known.
  if (!listing.error && names.empty() && !sysfs.is_folder("class/block", listing.error) && !listing.error)
    listing.error.assign(ENOENT, std::generic_category());
  listing.listed = !listing.error;
  if (!listing.listed) return listing;
  // Sorting once is enough: disks and each disk's partitions are appended in this order and keep
  // it.
  std::sort(names.begin(), names.end(), kernel_order);
  std::vector<BlockDeviceState> disks;
  std::map<std::string, std::vector<BlockDeviceState>> partitions;  // by disk
  for (const auto& name : names) {
    // A fresh code for each device, so that one failed read does not spoil the devices after it.
    std::error_code ec;
    auto state = read_block_device(sysfs, name, ec);
    if (ec) {
      // Tested before the push below, so only the first failure sets the error.
      if (listing.unreadable.empty()) listing.error = ec;
      listing.unreadable.push_back(name);
      continue;
    }
    if (!state) continue;
    if (state->partition)
      partitions[state->disk].push_back(std::move(*state));
    else
      disks.push_back(std::move(*state));
  }
  // A partition's name need not sort right after its disk's, so each disk gathers its own.
  for (auto& disk : disks) {
    // Looked up before the disk is moved from, which may leave its name empty.
    auto own = partitions.find(disk.name);
    listing.devices.push_back(std::move(disk));
    if (own == partitions.end()) continue;
    for (auto& p : own->second) listing.devices.push_back(std::move(p));
    partitions.erase(own);
  }
  // A partition of a disk that could not be read is no better known than its disk.
  const std::vector<std::string> unreadable_disks = listing.unreadable;
  // Walks a copy, because appending to the list being walked would invalidate the loop's
  // iterators. A partition whose disk was neither read nor listed as unreadable, for instance
  // because it went meanwhile, ends up in neither list.
  for (const std::string& disk : unreadable_disks) {
    auto own = partitions.find(disk);
    if (own == partitions.end()) continue;
    for (const BlockDeviceState& p : own->second) listing.unreadable.push_back(p.name);
  }
  return listing;
}

std::vector<BlockDeviceState> read_partitions(const SysfsReader& sysfs, const std::string& disk) {
  std::error_code ignored;
  return read_partitions(sysfs, disk, ignored);
}

std::vector<BlockDeviceState> read_partitions(const SysfsReader& sysfs, const std::string& disk, std::error_code& ec) {
  std::vector<BlockDeviceState> partitions;
  auto folder = block_device_folder(sysfs, disk, ec);
  if (!folder || is_partition_folder(sysfs, *folder, ec) || ec) return partitions;
  std::vector<std::string> names;
  if (!for_each_partition_name(
          sysfs, *folder, [&](const std::string& name) { return names.push_back(name), true; }, ec))
    return partitions;
  std::sort(names.begin(), names.end(), kernel_order);
  for (const auto& name : names) {
    // The joined path needs no second lookup: for_each_partition_name has already checked that the
    // name resolves to it.
    auto state = state_at(sysfs, name, *folder + "/" + name, ec);
    // Drops the partitions read so far, so that a partial list is not taken for the whole.
    if (ec) return {};
    if (state) partitions.push_back(std::move(*state));
  }
  return partitions;
}

std::vector<BlockDeviceState> read_disk_and_partitions(const SysfsReader& sysfs, const std::string& name,
                                                       std::error_code& ec) {
  std::optional<BlockDeviceState> medium = read_block_device(sysfs, name, ec);
  if (!medium) return {};
  // For "sda1" this reads "sda"; a name that is already a whole disk is not read again.
  std::optional<BlockDeviceState> disk = medium->partition ? read_block_device(sysfs, medium->disk, ec) : medium;
  if (!disk) return {};
  std::vector<BlockDeviceState> devices = read_partitions(sysfs, disk->name, ec);
  if (ec) return {};
  // The disk goes in front only now, since its name was still needed to read the partitions.
  devices.insert(devices.begin(), std::move(*disk));
  return devices;
}

}  // namespace platform::iokit
