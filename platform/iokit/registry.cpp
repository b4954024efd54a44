#include "platform/iokit/registry.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>

#include "platform/device_names.h"
#include "platform/iokit/block_device_state.h"
#include "platform/iokit/content_names.h"
#include "platform/iokit/storage_device.h"
#include "platform/iokit/transport.h"

namespace platform::iokit {
namespace {

// sysfs counts sizes in 512-byte sectors, whatever the device's block size.
constexpr uint64_t sysfs_sector = 512;
std::string probe_value(const ProbeValues& values, const char* key) {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

// The size in bytes; nothing when unreadable, zero or too large to count in bytes.
std::optional<uint64_t> size_in_bytes(const SysfsReader& sysfs, const std::string& path) {
  auto sectors = sysfs.read_number(path + "/size");
  if (!sectors || *sectors == 0 || *sectors > UINT64_MAX / sysfs_sector) return std::nullopt;
  return *sectors * sysfs_sector;
}

bool has_partitions(const SysfsReader& sysfs, const std::string& path) {
  for (const auto& child : sysfs.list(path))
    if (sysfs.exists(path + "/" + child + "/partition")) return true;
  return false;
}

// The driver's I/O counters from the disk's "stat" file (reads, merged reads, sectors read,
// milliseconds reading, then the same for writes).
Dictionary driver_properties(const SysfsReader& sysfs, const std::string& path) {
  Dictionary properties;
  auto text = sysfs.read_text(path + "/stat");
  if (!text) return properties;
  std::istringstream in(*text);
  uint64_t f[8];
  for (auto& v : f)
    if (!(in >> v)) return properties;
  // Counters wrap in the kernel; products are taken modulo 2^64 the same way.
  properties["Statistics"] = Dictionary{
      {"Operations (Read)", Value(f[0])},        {"Bytes (Read)", Value(f[2] * sysfs_sector)},
      {"Total Time (Read)", Value(f[3] * 1000000)}, {"Operations (Write)", Value(f[4])},
      {"Bytes (Write)", Value(f[6] * sysfs_sector)}, {"Total Time (Write)", Value(f[7] * 1000000)},
  };
  return properties;
}

}  // namespace

Registry::Registry(SysfsReader sysfs, std::shared_ptr<const MediumProbe> probe)
    : sysfs_(std::move(sysfs)), probe_(std::move(probe)) {}

const Registry& Registry::system() {
  static const Registry registry(SysfsReader("/sys"), std::make_shared<BlkidProbe>());
  return registry;
}

Entry Registry::whole_disk_entry(const std::string& name, const std::string& path) const {
  auto size = size_in_bytes(sysfs_, path);
  if (!size) return nullptr;
  StorageDevice device = storage_device_of(sysfs_, name, path);
  const ProbeValues values = probe_->probe(name);
  const bool removable = sysfs_.read_number(path + "/removable").value_or(0) != 0;
  // Disks that the user detaches (external links, images, RAM disks) are ejectable even when the
  // medium itself is fixed.
  const bool detachable = !device.attachment.location.empty() && device.attachment.location != interconnect_internal;

  Dictionary p;
  p["BSD Name"] = name;
  p["Size"] = *size;
  p["Preferred Block Size"] = sysfs_.read_number(path + "/queue/logical_block_size").value_or(sysfs_sector);
  p["Whole"] = true;
  p["Leaf"] = !has_partitions(sysfs_, path);
  p["Removable"] = removable;
  p["Ejectable"] = removable || detachable;
  p["Writable"] = sysfs_.read_number(path + "/ro").value_or(0) == 0;
  p["Content"] = scheme_content(probe_value(values, "PTTYPE"));
  p["Content Hint"] = "";
  if (auto uuid = medium_uuid(values, true); !uuid.empty()) p["UUID"] = uuid;
  if (device.logical) p["RAID"] = true;

  const std::string registry_name =
      (device.model.empty() ? std::string(device.attachment.bus_name) : device.model) + " Media";
  auto driver = std::make_shared<RegistryEntry>(EntryKind::storage_driver, class_storage_driver,
                                                std::string(class_storage_driver), name,
                                                driver_properties(sysfs_, path), device.entry);
  return std::make_shared<RegistryEntry>(EntryKind::whole_disk, class_media, registry_name, name, std::move(p),
                                         std::move(driver), device_path(name));
}

Entry Registry::partition_entry(const std::string& name, const std::string& path, const Entry& disk) const {
  auto size = size_in_bytes(sysfs_, path);
  if (!size || !disk) return nullptr;
  const ProbeValues values = probe_->probe(name);
  const std::string content = partition_content(values);

  Dictionary p;
  p["BSD Name"] = name;
  p["Size"] = *size;
  p["Preferred Block Size"] = disk->property("Preferred Block Size");
  p["Whole"] = false;
  p["Leaf"] = true;
  p["Removable"] = disk->property("Removable");
  p["Ejectable"] = disk->property("Ejectable");
  p["Writable"] = sysfs_.read_number(path + "/ro").value_or(0) == 0 && disk->property("Writable").bool_or(false);
  p["Content"] = content;
  p["Content Hint"] = content;
  if (auto uuid = medium_uuid(values, false); !uuid.empty()) p["UUID"] = uuid;

  // The table's own name for the partition; its number when it has none, never the kernel name,
  // which changes from one attachment to the next.
  std::string registry_name = printable_text(probe_value(values, "PART_ENTRY_NAME"));
  if (registry_name.empty())
    registry_name = "Untitled " + std::to_string(sysfs_.read_number(path + "/partition").value_or(0));
  return std::make_shared<RegistryEntry>(EntryKind::partition, class_media, std::move(registry_name), name,
                                         std::move(p), disk);
}

Entry Registry::media_entry(const std::string& kernel_name) const {
  auto path = block_device_folder(sysfs_, kernel_name);
  if (!path) return nullptr;
  if (!sysfs_.exists(*path + "/partition")) return whole_disk_entry(kernel_name, *path);
  const std::string disk_path = parent_path(*path);
  return partition_entry(kernel_name, *path, whole_disk_entry(last_component(disk_path), disk_path));
}

std::vector<Entry> Registry::media_entries() const {
  std::vector<std::string> names = sysfs_.list("class/block");
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return compare_kernel_names(a, b) < 0; });
  std::vector<Entry> entries;
  std::map<std::string, Entry> disks;  // by sysfs path: partitions share their disk's entry
  auto disk_at = [&](const std::string& disk_path) {
    auto it = disks.find(disk_path);
    if (it == disks.end()) it = disks.emplace(disk_path, whole_disk_entry(last_component(disk_path), disk_path)).first;
    return it->second;
  };
  for (const auto& name : names) {
    auto path = block_device_folder(sysfs_, name);
    if (!path) continue;
    Entry entry = sysfs_.exists(*path + "/partition") ? partition_entry(name, *path, disk_at(parent_path(*path)))
                                                      : disk_at(*path);
    if (entry) entries.push_back(std::move(entry));
  }
  return entries;
}

bool Registry::readable() const { return sysfs_.is_folder("class/block"); }

std::vector<std::string> Registry::backing_store(const std::string& kernel_name) const {
  std::vector<std::string> names;
  auto path = block_device_folder(sysfs_, kernel_name);
  if (!path || !(sysfs_.is_folder(*path + "/md") || sysfs_.is_folder(*path + "/dm"))) return names;
  for (auto& slave : sysfs_.list(*path + "/slaves"))
    if (is_kernel_name(slave)) names.push_back(std::move(slave));
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return compare_kernel_names(a, b) < 0; });
  return names;
}

bool is_kernel_name(const std::string& name) {
  return is_device_name(name) && name != "." && name != ".." && name.size() <= max_kernel_name;
}

int compare_kernel_names(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = std::isdigit(static_cast<unsigned char>(a[i])), db = std::isdigit(static_cast<unsigned char>(b[j]));
    if (da && db) {
      size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      // Without leading zeros, a longer run is a larger number.
      size_t zi = i, zj = j;
      while (zi + 1 < ei && a[zi] == '0') ++zi;
      while (zj + 1 < ej && b[zj] == '0') ++zj;
      if (ei - zi != ej - zj) return ei - zi < ej - zj ? -1 : 1;
      if (int c = a.compare(zi, ei - zi, b, zj, ej - zj); c != 0) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
      ++i;
      ++j;
    }
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace platform::iokit
