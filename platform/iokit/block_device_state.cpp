#include "platform/iokit/block_device_state.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>

#include "platform/iokit/registry.h"

namespace platform::iokit {
namespace {

// sysfs counts sizes in 512-byte sectors, whatever the device's block size.
constexpr uint64_t sysfs_sector = 512;

// "MAJOR:MINOR" as one device number.
std::optional<uint64_t> device_number(const SysfsReader& sysfs, const std::string& folder) {
  auto text = sysfs.read_text(folder + "/dev", 64);
  if (!text) return std::nullopt;
  const size_t colon = text->find(':');
  if (colon == std::string::npos) return std::nullopt;
  uint32_t major_number = 0, minor_number = 0;
  const char* begin = text->data();
  const char* end = begin + text->size();
  auto a = std::from_chars(begin, begin + colon, major_number);
  auto b = std::from_chars(begin + colon + 1, end, minor_number);
  if (a.ec != std::errc() || a.ptr != begin + colon || b.ec != std::errc() || b.ptr != end) return std::nullopt;
  return makedev(major_number, minor_number);
}

bool kernel_order(const std::string& a, const std::string& b) { return compare_kernel_names(a, b) < 0; }

std::optional<BlockDeviceState> state_at(const SysfsReader& sysfs, const std::string& name, const std::string& folder) {
  auto size = device_size_in_bytes(sysfs, folder);
  auto node = sysfs.identity(folder);
  if (!size || !node) return std::nullopt;
  BlockDeviceState state;
  state.name = name;
  state.node = *node;
  state.device = device_number(sysfs, folder);
  state.size = *size;
  std::string disk_folder = folder;
  if (is_partition_folder(sysfs, folder)) {
    state.partition = true;
    state.number = partition_number(sysfs, folder);
    disk_folder = parent_path(folder);
    state.disk = last_component(disk_folder);
  } else {
    state.disk = name;
  }
  state.diskseq = sysfs.read_number(disk_folder + "/diskseq");
  return state;
}

}  // namespace

std::optional<std::string> block_device_folder(const SysfsReader& sysfs, const std::string& name) {
  if (!is_kernel_name(name)) return std::nullopt;
  auto path = sysfs.resolve("class/block/" + name);
  if (!path || !sysfs.is_folder(*path)) return std::nullopt;
  if (sysfs.read_number(*path + "/hidden").value_or(0) != 0) return std::nullopt;
  return path;
}

bool is_partition_folder(const SysfsReader& sysfs, const std::string& folder) {
  return sysfs.exists(folder + "/partition");
}

std::optional<uint32_t> partition_number(const SysfsReader& sysfs, const std::string& folder) {
  auto number = sysfs.read_number(folder + "/partition");
  if (!number || *number > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*number);
}

std::optional<uint64_t> device_size_in_bytes(const SysfsReader& sysfs, const std::string& folder) {
  auto sectors = sysfs.read_number(folder + "/size");
  if (!sectors || *sectors > static_cast<uint64_t>(INT64_MAX) / sysfs_sector) return std::nullopt;
  return *sectors * sysfs_sector;
}

std::optional<BlockDeviceState> read_block_device(const SysfsReader& sysfs, const std::string& name) {
  auto folder = block_device_folder(sysfs, name);
  if (!folder) return std::nullopt;
  return state_at(sysfs, name, *folder);
}

std::vector<BlockDeviceState> read_block_devices(const SysfsReader& sysfs) {
  std::vector<std::string> names = sysfs.list("class/block");
  std::sort(names.begin(), names.end(), kernel_order);
  std::vector<BlockDeviceState> disks;
  std::map<std::string, std::vector<BlockDeviceState>> partitions;  // by disk
  for (const auto& name : names) {
    auto state = read_block_device(sysfs, name);
    if (!state) continue;
    if (state->partition)
      partitions[state->disk].push_back(std::move(*state));
    else
      disks.push_back(std::move(*state));
  }
  // A partition's name need not sort right after its disk's, so each disk gathers its own.
  std::vector<BlockDeviceState> devices;
  for (auto& disk : disks) {
    auto own = partitions.find(disk.name);
    devices.push_back(std::move(disk));
    if (own != partitions.end())
      for (auto& p : own->second) devices.push_back(std::move(p));
  }
  return devices;
}

std::vector<BlockDeviceState> read_partitions(const SysfsReader& sysfs, const std::string& disk) {
  std::vector<BlockDeviceState> partitions;
  auto folder = block_device_folder(sysfs, disk);
  if (!folder || is_partition_folder(sysfs, *folder)) return partitions;
  for (const auto& child : sysfs.list(*folder)) {
    if (!is_kernel_name(child) || !is_partition_folder(sysfs, *folder + "/" + child)) continue;
    if (auto state = state_at(sysfs, child, *folder + "/" + child)) partitions.push_back(std::move(*state));
  }
  std::sort(partitions.begin(), partitions.end(),
            [](const BlockDeviceState& a, const BlockDeviceState& b) { return kernel_order(a.name, b.name); });
  return partitions;
}

}  // namespace platform::iokit
