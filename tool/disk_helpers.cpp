#include "tool/disk_helpers.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

#include "foundation/process.h"
#include "platform/bundle.h"
#include "platform/cancellation.h"
#include "platform/volumes/diskutil_time_limits.h"
#include "platform/volumes/guest_mount.h"
#include "tool/destination.h"
#include "tool/output.h"
#include "tool/tool_error.h"

std::string diskutil_path() { return platform::bundle::program_path("diskutil"); }

int run_diskutil(const std::vector<std::string>& arguments, std::string& output) {
  const std::string verb = arguments.empty() ? std::string() : arguments.front();
  const int status =
      KV::Process::run(diskutil_path(), arguments, output, platform::volumes::diskutil_time_limit(verb));
  trim_whitespace(output);
  return status;
}

void trim_whitespace(std::string& text) {
  static const char* const blanks = "\t\n\r ";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  text.erase(text.find_last_not_of(blanks) + 1);
  text.erase(0, first);
}

namespace {

// A request to the file-system server of a volume that the run mounted can hold the tool beyond
// any signal when the server hangs: should a cancel not get through while the tool waits for
// that volume, its server is ended, and the request fails.
void end_server_on_stall(const std::string& mount_point) {
  if (auto breaker = platform::volumes::stall_breaker_for(mount_point))
    platform::cancellation::set_stall_breaker(mount_point, std::move(breaker));
}

}  // namespace

bool mount_disk(const std::string& device, std::string& mount_point, bool read_only, KV::ErrorSlot error,
                bool* already_mounted) {
  // diskutil answers a volume that is mounted already with success, and leaves it where it is.
  const std::vector<std::string> before = device_mount_points(device);
  std::vector<std::string> arguments{"mount"};
  if (read_only) arguments.emplace_back("readOnly");
  arguments.push_back(device);
  std::string output;
  if (run_diskutil(arguments, output) != 0) {
    set_error(error, ToolError::mount_failed, "Failed to mount with output: %s\n", output.c_str());
    return false;
  }
  // The mount table's entry for the device's number: whatever name the device was given (a
  // whole disk, a link), the tool finds the volume it mounted, and so unmounts it again.
  const std::vector<std::string> points = device_mount_points(device);
  if (points.empty()) {
    set_error(error, ToolError::mount_failed, "Failed to find mount point for disk: %s\n", device.c_str());
    return false;
  }
  mount_point = points.back();
  const bool already = std::find(before.begin(), before.end(), mount_point) != before.end();
  if (already_mounted != nullptr) *already_mounted = already;
  // Another program's server is never the run's to end.
  if (!already) end_server_on_stall(mount_point);
  return true;
}

bool find_mount_point(const std::string& raw_path, std::string& mount_point) {
  for (const KV::Disk& disk : KV::get_disks()) {
    for (const KV::Disk& partition : disk.children) {
      if (partition.mounted && partition.devicePath == raw_path) {
        mount_point = partition.mountPoint;
        return true;
      }
    }
  }
  return false;
}

bool unmount_volume(const std::string& path, KV::ErrorSlot error) {
  std::string output;
  if (run_diskutil({"unmount", path}, output) != 0) {
    set_error(error, ToolError::unmount_failed, "Unmount failed: %s", output.c_str());
    return false;
  }
  platform::cancellation::clear_stall_breaker(path);
  return true;
}

void unmount_if_needed(std::string& mount_point) {
  if (mount_point.empty()) return;
  // The run's own cleanup: it unmounts also after a cancel.
  platform::cancellation::cleanup_section cleanup;
  std::shared_ptr<KV::Error> error;
  if (unmount_volume(mount_point, &error)) {
    mount_point.clear();
    return;
  }
  report_left_mounted(mount_point, error);
}

void report_left_mounted(const std::string& mount_point, const std::shared_ptr<KV::Error>& error) {
  print_line("Can't unmount %s: %s", mount_point, error ? error->message.str() : std::string());
}

const char* bus_name(int32_t bus) {
  static const char* const names[] = {"Unknown", "USB",  "FireWire", "SATA",        "ATA",   "SCSI", "ATAPI",
                                      "SAS",     "SD",   "Virtual",  "Thunderbolt", "eSATA", "PCI"};
  if (bus < 0 || bus >= static_cast<int32_t>(std::size(names))) return names[0];
  return names[bus];
}

void log_disk(LogContext* context, const KV::Disk& disk, bool partition) {
  std::string name;
  if (!disk.vendor.empty() || !disk.model.empty()) {
    name = disk.vendor + " " + disk.model;
  } else if (!disk.name.empty()) {
    name = disk.name;
  } else {
    char address[32];
    std::snprintf(address, sizeof address, "Disk %p", static_cast<const void*>(&disk));
    name = address;
  }
  trim_whitespace(name);
  LogContext::print(context, 3, "name: %s", name.c_str());
  LogContext::print(context, 3, "size: %llu", static_cast<unsigned long long>(disk.size));
  LogContext::print(context, 3, "sector: %u", disk.sectorSize);
  if (!partition) {
    LogContext::print(context, 3, "read_only: %u", disk.readOnly ? 1u : 0u);
    LogContext::print(context, 3, "removable: %u", disk.removable ? 1u : 0u);
    LogContext::print(context, 3, "bus: %s", bus_name(disk.bus));
  }
  LogContext::print(context, 3, "mounted: %u", disk.mounted ? 1u : 0u);
  if (disk.mounted) LogContext::print(context, 3, "mount_point: %s", disk.mountPoint.c_str());
}

bool disk_order(const KV::Disk& a, const KV::Disk& b) { return a.devicePath < b.devicePath; }
