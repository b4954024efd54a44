#include "platform/iokit/registry.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>

#include "platform/decimal_number.h"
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

// The size in bytes; nothing when unreadable, zero or too large for the property.
std::optional<uint64_t> size_in_bytes(const SysfsReader& sysfs, const std::string& path, std::error_code& ec) {
  auto size = device_size_in_bytes(sysfs, path, ec);
  if (!size || *size == 0) return std::nullopt;
  return size;
}

// A flag attribute ("ro", "removable"): whether it is set; false when the device says nothing.
bool flag_set(const SysfsReader& sysfs, const std::string& path, std::error_code& ec) {
  return sysfs.read_number(path, ec).value_or(0) != 0;
}

// A number for a property: nothing when it does not fit the property's signed 64 bits.
std::optional<uint64_t> property_number(std::optional<uint64_t> number) {
  if (!number || *number > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return number;
}

// a * b when it fits a property.
std::optional<uint64_t> property_product(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
  return property_number(product);
}

// Looks at the disk's own folder only until it meets a partition: however many partitions a disk
// has, this costs about the same.
bool has_partitions(const SysfsReader& sysfs, const std::string& path, std::error_code& ec) {
  bool found = false;
  for_each_partition_name(sysfs, path, [&](const std::string&) { return !(found = true); }, ec);
  return found;
}

// The whitespace-separated unsigned decimal fields of a text; nothing when any field is not one.
std::optional<std::vector<uint64_t>> decimal_fields(std::string_view text) {
  std::vector<uint64_t> fields;
  size_t pos = 0;
  while ((pos = text.find_first_not_of(" \t\n", pos)) != std::string_view::npos) {
    size_t end = std::min(text.find_first_of(" \t\n", pos), text.size());
    std::optional<uint64_t> value = parse_decimal(text.substr(pos, end - pos));
    if (!value) return std::nullopt;
    fields.push_back(*value);
    pos = end;
  }
  return fields;
}

// The driver's I/O counters from the disk's "stat" file (reads, merged reads, sectors read,
// milliseconds reading, then the same for writes). A counter whose value does not fit its
// property is left out.
Dictionary driver_properties(const SysfsReader& sysfs, const std::string& path) {
  Dictionary properties;
  auto text = sysfs.read_text(path + "/stat");
  if (!text) return properties;
  auto f = decimal_fields(*text);
  if (!f || f->size() < 8) return properties;
  Dictionary statistics;
  auto put = [&](const char* key, std::optional<uint64_t> value) {
    if (value) statistics[key] = Value(*value);
  };
  put("Operations (Read)", property_number((*f)[0]));
  put("Bytes (Read)", property_product((*f)[2], sysfs_sector));
  put("Total Time (Read)", property_product((*f)[3], 1000000));
  put("Operations (Write)", property_number((*f)[4]));
  put("Bytes (Write)", property_product((*f)[6], sysfs_sector));
  put("Total Time (Write)", property_product((*f)[7], 1000000));
  properties["Statistics"] = std::move(statistics);
  return properties;
}

}  // namespace

Registry::Registry(SysfsReader sysfs, std::shared_ptr<const MediumProbe> probe)
    : sysfs_(std::move(sysfs)), probe_(std::move(probe)) {}

const Registry& Registry::system() {
  // Never destroyed: the media framework's threads read it until the process ends.
  static const Registry* registry = new Registry(SysfsReader(), std::make_shared<BlkidProbe>());
  return *registry;
}

Entry Registry::whole_disk_entry(const std::string& name, const std::string& path, std::error_code& ec) const {
  auto size = size_in_bytes(sysfs_, path, ec);
  if (!size) return nullptr;
  const bool removable = flag_set(sysfs_, path + "/removable", ec);
  const bool read_only = flag_set(sysfs_, path + "/ro", ec);
  const bool leaf = !has_partitions(sysfs_, path, ec);
  const std::optional<uint64_t> block_size = sysfs_.read_number(path + "/queue/logical_block_size", ec);
  if (ec) return nullptr;
  StorageDevice device = storage_device_of(sysfs_, name, path);
  const ProbeValues values = probe_->probe(name);
  // Disks that the user detaches (external links, images, RAM disks) are ejectable even when the
  // medium itself is fixed.
  const bool detachable = !device.attachment.location.empty() && device.attachment.location != interconnect_internal;

  Dictionary p;
  p["BSD Name"] = name;
  p["Size"] = *size;
  p["Preferred Block Size"] = property_number(block_size).value_or(sysfs_sector);
  p["Whole"] = true;
  p["Leaf"] = leaf;
  p["Removable"] = removable;
  p["Ejectable"] = removable || detachable;
  p["Writable"] = !read_only;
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

Entry Registry::partition_entry(const std::string& name, const std::string& path, const Entry& disk,
                                std::error_code& ec) const {
  auto size = size_in_bytes(sysfs_, path, ec);
  if (!size || !disk) return nullptr;
  const bool read_only = flag_set(sysfs_, path + "/ro", ec);
  const std::optional<uint32_t> number = partition_number(sysfs_, path, ec);
  if (ec) return nullptr;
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
  p["Writable"] = !read_only && disk->property("Writable").bool_or(false);
  p["Content"] = content;
  p["Content Hint"] = content;
  if (auto uuid = medium_uuid(values, false); !uuid.empty()) p["UUID"] = uuid;

  // The table's own name for the partition; its number when it has none, never the kernel name,
  // which changes from one attachment to the next.
  std::string registry_name = printable_text(probe_value(values, "PART_ENTRY_NAME"));
  if (registry_name.empty())
    registry_name = "Untitled " + std::to_string(number.value_or(0));
  return std::make_shared<RegistryEntry>(EntryKind::partition, class_media, std::move(registry_name), name,
                                         std::move(p), disk);
}

Entry Registry::entry_of(const std::string& name, std::map<std::string, Entry>& disks, std::error_code& ec) const {
  auto path = block_device_folder(sysfs_, name, ec);
  if (!path) return nullptr;
  const bool partition = is_partition_folder(sysfs_, *path, ec);
  if (ec) return nullptr;
  const std::string disk_path = partition ? parent_path(*path) : *path;
  auto disk = disks.find(disk_path);
  if (disk == disks.end()) {
    Entry entry = whole_disk_entry(last_component(disk_path), disk_path, ec);
    if (ec) return nullptr;
    disk = disks.emplace(disk_path, std::move(entry)).first;
  }
  return partition ? partition_entry(name, *path, disk->second, ec) : disk->second;
}

Entry Registry::media_entry(const std::string& kernel_name) const {
  std::error_code ignored;
  return media_entry(kernel_name, ignored);
}

Entry Registry::media_entry(const std::string& kernel_name, std::error_code& ec) const {
  std::map<std::string, Entry> disks;
  return entry_of(kernel_name, disks, ec);
}

std::vector<Entry> Registry::media_entries(std::error_code& ec) const {
  const BlockDeviceListing listing = read_block_devices(sysfs_);
  ec = listing.error;
  std::vector<Entry> entries;
  std::map<std::string, Entry> disks;  // by sysfs path: partitions share their disk's entry
  for (const BlockDeviceState& device : listing.devices) {
    std::error_code entry_error;
    if (Entry entry = entry_of(device.name, disks, entry_error)) entries.push_back(std::move(entry));
    if (entry_error && !ec) ec = entry_error;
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
