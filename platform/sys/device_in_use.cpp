/*
 * Tells whether a block device is in use, and by what, from the mount table, the swap areas and
 * the kernel's device tree. The device number is first widened to a list of overlapping devices
 * with the device itself in front, and the searches for loop devices, holders and mounts run over
 * that list. The first use found ends the checks with EBUSY and a reason. A source that cannot be
 * read refuses as well, rather than counting as free.
 */
#include "platform/sys/device_in_use.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "platform/device_names.h"
#include "platform/diskarb/volume_description.h"
#include "platform/iokit/block_device_name.h"
#include "platform/iokit/block_device_state.h"

namespace platform::sys {
namespace {

// A device without a known path still gets a readable form in the messages: major 8 and minor 1
// give "8:1".
std::string named(const block_device_id& device) {
  return device.path.empty() ? std::to_string(major(device.number)) + ":" + std::to_string(minor(device.number))
                             : device.path;
}

device_use refused(int error, std::string why) {
  device_use use;
  use.error = error;
  use.why = std::move(why);
  return use;
}

device_use busy(std::string why) { return refused(EBUSY, std::move(why)); }

// A code of 0 becomes EIO, so this refusal never carries an error of 0.
device_use unreadable(const std::error_code& ec, const std::string& what) {
  return refused(ec.value() != 0 ? ec.value() : EIO, "cannot read " + what + ": " + ec.message());
}

}  // namespace

// The error is dropped here: a caller that must tell a partial list from a whole one needs the
// overload with `ec`.
std::vector<block_device_id> overlapping_devices(uint64_t device, const std::string& sysfs_root) {
  std::error_code ignored;
  return overlapping_devices(device, iokit::SysfsReader(sysfs_root), ignored);
}

// The device itself comes first even when nothing can be read, so callers may take front()
// unchecked. For a disk sda with two partitions the list is sda, sda1, sda2; for sda1 it is sda1,
// sda, without sda2, which shares no sectors with it.
std::vector<block_device_id> overlapping_devices(uint64_t device, const iokit::SysfsReader& sysfs, std::error_code& ec) {
  const std::optional<std::string> name = iokit::block_device_name(sysfs, device, ec);
  if (!name) return {{"", device}};
  std::vector<block_device_id> devices = {{device_path(*name), device}};
  const std::optional<iokit::BlockDeviceState> state = iokit::read_block_device(sysfs, *name, ec);
  if (!state) return devices;
  if (state->partition) {
    const std::optional<iokit::BlockDeviceState> disk = iokit::read_block_device(sysfs, state->disk, ec);
    if (disk && disk->device) devices.push_back({device_path(disk->name), *disk->device});
    return devices;
  }
  for (const iokit::BlockDeviceState& partition : iokit::read_partitions(sysfs, *name, ec)) {
    if (partition.device) devices.push_back({device_path(partition.name), *partition.device});
  }
  return devices;
}

std::vector<mount_entry> mounts_in_the_way(uint64_t device, const std::vector<mount_entry>& table,
                                           const std::string& sysfs_root) {
  return mounts_of_devices(overlapping_devices(device, sysfs_root), table);
}

// Devices are matched by number, so differing paths that lead to one number count alike. The
// search goes one level deep: a loop device over a loop device found here is not looked for.
std::vector<std::string> loop_devices_over(const std::vector<block_device_id>& devices, const iokit::SysfsReader& sysfs,
                                           const iokit::DeviceNumberLookup& device_number, std::error_code& ec) {
  std::vector<std::string> loops;
  for (const std::string& name : sysfs.list("class/block", ec)) {
    const std::optional<std::string> folder = iokit::block_device_folder(sysfs, name, ec);
    if (!folder) continue;
    // The path the kernel kept when the device was set up; the node it names now decides.
    const std::optional<std::string> backing = sysfs.read_text(*folder + "/loop/backing_file", 4096, ec);
    // Block devices that are no loop devices have no backing file and drop out here.
    if (!backing || backing->empty() || (*backing)[0] != '/') continue;
    const std::optional<uint64_t> number = device_number(*backing);
    if (!number) continue;
    if (std::any_of(devices.begin(), devices.end(), [&](const block_device_id& d) { return d.number == *number; }))
      loops.push_back(name);
  }
  return loops;
}

std::vector<std::string> holders_of(const std::vector<block_device_id>& devices, const iokit::SysfsReader& sysfs,
                                    std::error_code& ec) {
  std::vector<std::string> holders;
  for (const block_device_id& device : devices) {
    const std::string name = device_name_of_path(device.path);
    const std::optional<std::string> folder = name.empty() ? std::nullopt : iokit::block_device_folder(sysfs, name, ec);
    if (!folder) continue;
    // A holder built on both sda1 and sda2 is listed under each, but kept once, where it was first
    // met.
    for (std::string& holder : sysfs.list(*folder + "/holders", ec)) {
      if (std::find(holders.begin(), holders.end(), holder) == holders.end()) holders.push_back(std::move(holder));
    }
  }
  return holders;
}

// The system's disk, loop devices and holders are checked before `first` is looked at, so no value
// of it lifts those refusals; it only narrows which mounts count.
device_use device_in_use(uint64_t device, unmounted_first first, const device_use_sources& sources) {
  const iokit::DeviceNumberLookup device_number =
      sources.device_number ? sources.device_number : diskarb::block_device_number;
  const iokit::SysfsReader sysfs(sources.sysfs_root);
  std::error_code ec;
  // This one reading serves both the search for system volumes and the last look for mounts.
  const std::vector<mount_entry> table = read_mount_table(ec, sources.mountinfo.c_str());
  if (ec) return unreadable(ec, "the mount table");
  const std::vector<iokit::SystemVolume> swaps =
      iokit::swap_volumes(ec, sources.swaps.c_str(), sources.mountinfo.c_str(), device_number);
  if (ec) return unreadable(ec, "the list of swap areas");

  // Each look at the device tree that fails refuses: what it missed may be what keeps a writer off.
  const std::vector<block_device_id> devices = overlapping_devices(device, sysfs, ec);
  if (ec) return unreadable(ec, "the kernel's device tree");
  const block_device_id& itself = devices.front();
  // The device under the name that the look at its overlaps found, not one read anew.
  if (const std::string name = device_name_of_path(itself.path); !name.empty()) {
    const std::vector<iokit::SystemVolume> system = iokit::system_volumes(table, device_number, swaps);
    // A volume found is reported even if `ec` is set; the error decides only when none was found.
    if (auto volume = iokit::system_volume_under(sysfs, name, system, ec))
      return busy(named(itself) + " lies on the disk of the running system, which holds " + volume->place);
  }
  if (ec) return unreadable(ec, "the kernel's device tree");
  const std::vector<std::string> loops = loop_devices_over(devices, sysfs, device_number, ec);
  if (!loops.empty())
    return busy("the loop device " + device_path(loops.front()) + " reads " + named(itself) + " or a part of it");
  const std::vector<std::string> holders = holders_of(devices, sysfs, ec);
  if (!holders.empty())
    return busy(device_path(holders.front()) + " is built on " + named(itself) + " or a part of it");
  if (ec) return unreadable(ec, "the kernel's device tree");

  // A copy is trimmed, since `itself` refers into `devices` and the answer returns the whole list.
  std::vector<block_device_id> in_the_way = devices;
  // Drops the front entry, the device itself: with sda1 asked about, a mount of sda1 no longer
  // counts, while one of sda still refuses.
  if (first == unmounted_first::own_volumes) in_the_way.erase(in_the_way.begin());
  if (first == unmounted_first::every_volume) in_the_way.clear();
  if (const std::vector<mount_entry> mounts = mounts_of_devices(in_the_way, table); !mounts.empty())
    return busy(mounts.front().source + " is mounted on " + mounts.front().target);
  device_use free;
  free.overlapping = devices;
  return free;
}

}  // namespace platform::sys
