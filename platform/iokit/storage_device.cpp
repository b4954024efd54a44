#include "platform/iokit/storage_device.h"

#include <utf8.h>

#include <cctype>
#include <charconv>
#include <vector>

#include "platform/device_names.h"
#include "platform/iokit/ata_identify.h"
#include "platform/iokit/transport.h"

namespace platform::iokit {
namespace {

constexpr Attachment usb_attachment{interconnect_usb, interconnect_external, "USB"};
constexpr Attachment firewire_attachment{interconnect_firewire, interconnect_external, "FireWire"};
constexpr Attachment thunderbolt_attachment{interconnect_thunderbolt, interconnect_external, "Thunderbolt"};
constexpr Attachment nvme_attachment{interconnect_pci_express, interconnect_internal, "PCI-Express"};
constexpr Attachment card_attachment{interconnect_secure_digital, interconnect_internal, "Secure Digital"};
constexpr Attachment sata_attachment{interconnect_sata, interconnect_internal, "SATA"};
constexpr Attachment ata_attachment{interconnect_ata, interconnect_internal, "ATA"};
constexpr Attachment sas_attachment{interconnect_sas, interconnect_internal, "SCSI"};
constexpr Attachment scsi_attachment{interconnect_scsi, interconnect_internal, "SCSI"};
constexpr Attachment virtio_attachment{interconnect_virtio, interconnect_internal, "Virtio"};
constexpr Attachment disk_image_attachment{interconnect_virtual_interface, interconnect_file, "Disk Image"};
constexpr Attachment ram_attachment{interconnect_virtual_interface, interconnect_ram, "RAM"};
constexpr Attachment raid_attachment{interconnect_raid, interconnect_internal, "RAID"};
constexpr Attachment unknown_attachment{"", "", "Unknown"};

// Deeper than any real device path; a copied tree cannot make the walk run on.
constexpr int max_ancestry_depth = 64;
// A loop device's image path: PATH_MAX, plus the " (deleted)" the kernel adds after an unlink.
constexpr size_t max_backing_file_size = 8192;

// A folder of the device ancestry (one with a "uevent" file).
struct Node {
  std::string path;
  std::string name;
  std::string subsystem;  // "usb", "scsi", "pci", "nvme", ...
  std::string devtype;    // "usb_device", "usb_interface", "scsi_device", ...
};

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string uevent_value(const SysfsReader& sysfs, const std::string& folder, std::string_view key) {
  auto text = sysfs.read_text(folder + "/uevent");
  if (!text) return {};
  size_t pos = 0;
  while (pos < text->size()) {
    size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + pos, end - pos);
    if (line.size() > key.size() && starts_with(line, key) && line[key.size()] == '=')
      return std::string(line.substr(key.size() + 1));
    pos = end + 1;
  }
  return {};
}

// Nearest first.
std::vector<Node> ancestry(const SysfsReader& sysfs, const std::string& disk_path) {
  std::vector<Node> nodes;
  std::string path = parent_path(disk_path);
  for (int depth = 0; !path.empty() && path != "devices" && depth < max_ancestry_depth; ++depth) {
    if (sysfs.exists(path + "/uevent")) {
      Node node;
      node.path = path;
      node.name = last_component(path);
      node.subsystem = sysfs.link_name(path + "/subsystem").value_or("");
      node.devtype = uevent_value(sysfs, path, "DEVTYPE");
      nodes.push_back(std::move(node));
    }
    path = parent_path(path);
  }
  return nodes;
}

std::string attribute(const SysfsReader& sysfs, const std::string& folder, std::string_view name) {
  auto text = sysfs.read_text(folder + "/" + std::string(name));
  return text ? printable_text(*text) : std::string();
}

// A libata port folder: "ata" and its number.
bool is_ata_port(const Node& node) {
  if (!starts_with(node.name, "ata") || node.name.size() == 3) return false;
  for (size_t i = 3; i < node.name.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(node.name[i]))) return false;
  return true;
}

bool is_usb_device(const Node& node) { return node.subsystem == "usb" && node.devtype == "usb_device"; }

// A root hub's strings are made up by the kernel from the host controller's driver and bus
// address; they describe no device.
bool is_root_hub(const Node& node) { return starts_with(node.name, "usb"); }

const Node* nearest(const std::vector<Node>& nodes, bool (*test)(const Node&)) {
  for (const auto& node : nodes)
    if (test(node)) return &node;
  return nullptr;
}

// A link that takes the disk outside the machine, nearest first: a USB or FireWire device, or
// a PCI function behind a port the firmware marks as external-facing (a Thunderbolt port).
const Attachment* external_link(const SysfsReader& sysfs, const std::vector<Node>& nodes) {
  for (const auto& node : nodes) {
    if (node.subsystem == "usb") return &usb_attachment;
    if (node.subsystem == "firewire") return &firewire_attachment;
    if (node.subsystem == "thunderbolt") return &thunderbolt_attachment;
    if (node.subsystem == "pci" && sysfs.read_text(node.path + "/removable") == "removable")
      return &thunderbolt_attachment;
  }
  return nullptr;
}

// The kernel's copy of an ATA drive's IDENTIFY data, found from the SCSI device that libata made
// for it ("H:C:T:L", T the drive on its port) and its port ("ataN").
std::optional<IdentifyWords> ata_identify(const SysfsReader& sysfs, const Node& port, const Node& scsi_device) {
  std::string target = scsi_device.name;
  size_t first = target.find(':');
  size_t second = first == std::string::npos ? first : target.find(':', first + 1);
  size_t third = second == std::string::npos ? second : target.find(':', second + 1);
  if (third == std::string::npos) return std::nullopt;
  target = target.substr(second + 1, third - second - 1);
  const std::string number = port.name.substr(3);
  const std::string device = "dev" + number + "." + target;
  const std::string folder = port.path + "/link" + number + "/" + device + "/ata_device/" + device;
  if (sysfs.read_text(folder + "/class") != "ata") return std::nullopt;
  auto text = sysfs.read_text(folder + "/id");
  return text ? identify_words_from_text(*text) : std::nullopt;
}

struct Identity {
  std::string vendor, model, serial, medium_type;
  bool smart_capable = false;
  std::string card_type;
};

Dictionary device_characteristics(const Identity& id) {
  Dictionary dc;
  if (!id.vendor.empty()) dc["Vendor Name"] = id.vendor;
  if (!id.model.empty()) dc["Product Name"] = id.model;
  if (!id.serial.empty()) dc["Serial Number"] = id.serial;
  if (!id.medium_type.empty()) dc["Medium Type"] = id.medium_type;
  return dc;
}

Dictionary protocol_characteristics(const Attachment& a) {
  Dictionary pc;
  if (!a.interconnect.empty()) pc["Physical Interconnect"] = a.interconnect;
  if (!a.location.empty()) pc["Physical Interconnect Location"] = a.location;
  return pc;
}

// A USB vendor or product id: four hex digits in sysfs, 16 bits on the bus.
std::optional<uint16_t> usb_id(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  uint16_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value, 16);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

Dictionary usb_device_properties(const SysfsReader& sysfs, const Node& node) {
  Dictionary p;
  if (is_root_hub(node)) return p;
  if (auto s = attribute(sysfs, node.path, "manufacturer"); !s.empty()) p["USB Vendor Name"] = s;
  if (auto s = attribute(sysfs, node.path, "product"); !s.empty()) p["USB Product Name"] = s;
  if (auto s = attribute(sysfs, node.path, "serial"); !s.empty()) p["USB Serial Number"] = s;
  if (auto v = usb_id(sysfs.read_text(node.path + "/idVendor"))) p["idVendor"] = int64_t{*v};
  if (auto v = usb_id(sysfs.read_text(node.path + "/idProduct"))) p["idProduct"] = int64_t{*v};
  return p;
}

// The devices above the storage device, top first, each the parent of the next.
Entry ancestor_chain(const SysfsReader& sysfs, const std::vector<Node>& nodes) {
  Entry parent;
  for (size_t i = nodes.size(); i-- > 1;) {
    const Node& node = nodes[i];
    std::string_view cls = class_service;
    Dictionary properties;
    if (is_usb_device(node)) {
      cls = class_usb_device;
      properties = usb_device_properties(sysfs, node);
    } else if (node.subsystem == "usb") {
      cls = class_usb_interface;
    } else if (node.subsystem == "pci") {
      cls = class_pci_device;
    }
    parent = std::make_shared<RegistryEntry>(EntryKind::device, cls, node.name, node.name, std::move(properties),
                                             parent);
  }
  return parent;
}

StorageDevice virtual_device(const SysfsReader& sysfs, const std::string& disk_name, const std::string& disk_path) {
  StorageDevice device;
  Dictionary pc;
  if (sysfs.is_folder(disk_path + "/loop")) {
    device.attachment = disk_image_attachment;
    pc = protocol_characteristics(device.attachment);
    // The image's path exactly as the kernel keeps it: a file name may end in blanks.
    if (auto file = sysfs.read_raw(disk_path + "/loop/backing_file", max_backing_file_size); file && !file->empty())
      pc["Virtual Interface Location Path"] = Data(file->begin(), file->end());
  } else if (starts_with(disk_name, "zram") || starts_with(disk_name, "ram")) {
    device.attachment = ram_attachment;
    pc = protocol_characteristics(device.attachment);
  } else if (sysfs.is_folder(disk_path + "/md") || sysfs.is_folder(disk_path + "/dm")) {
    device.attachment = raid_attachment;
    device.logical = true;
    pc = protocol_characteristics(device.attachment);
  } else {
    device.attachment = unknown_attachment;
  }
  Dictionary properties;
  if (!pc.empty()) properties["Protocol Characteristics"] = std::move(pc);
  device.entry = std::make_shared<RegistryEntry>(EntryKind::device, class_storage_device,
                                                 std::string(device.attachment.bus_name), std::string(),
                                                 std::move(properties), nullptr, device_path(disk_name));
  return device;
}

// What the storage device (the nearest device folder above the disk) says about itself.
struct Reading {
  Attachment attachment = unknown_attachment;
  Identity id;
  // Whether the kernel's rotation flag is the device's own word: the flag starts out set and is
  // cleared only when the device reports that it does not rotate.
  bool rotation_reported = false;
};

// A drive that libata runs: SATA when its link has a speed, else parallel ATA; its own names,
// rotation and SMART feature set from IDENTIFY.
void read_ata_drive(const SysfsReader& sysfs, const Node& port, const Node& scsi_device, Reading& r) {
  const std::string number = port.name.substr(3);
  auto speed = sysfs.read_text(port.path + "/link" + number + "/ata_link/link" + number + "/sata_spd");
  r.attachment = speed && *speed != "<unknown>" ? sata_attachment : ata_attachment;
  if (auto words = ata_identify(sysfs, port, scsi_device)) {
    if (auto model = identify_model(*words); !model.empty()) r.id.model = model;
    r.id.serial = identify_serial(*words);
    r.id.smart_capable = identify_smart_supported(*words);
    if (auto solid = identify_solid_state(*words)) r.id.medium_type = *solid ? "Solid State" : "Rotational";
  }
}

// A SCSI device: its inquiry names, and the transport found above it (libata, SAS, virtio);
// parallel SCSI when nothing else shows.
Reading scsi_reading(const SysfsReader& sysfs, const std::vector<Node>& nodes) {
  const Node& device = nodes.front();
  Reading r;
  r.attachment = scsi_attachment;
  r.rotation_reported = true;
  r.id.vendor = attribute(sysfs, device.path, "vendor");
  r.id.model = attribute(sysfs, device.path, "model");
  // The SCSI-to-ATA translation answers "ATA" as the vendor of every drive behind it.
  if (r.id.vendor == "ATA") r.id.vendor.clear();
  for (const auto& node : nodes) {
    if (is_ata_port(node)) {
      read_ata_drive(sysfs, node, device, r);
      break;
    }
    if (starts_with(node.name, "end_device-")) {
      r.attachment = sas_attachment;
      break;
    }
    if (node.subsystem == "virtio") {
      r.attachment = virtio_attachment;
      r.rotation_reported = false;
      break;
    }
  }
  return r;
}

Reading device_reading(const SysfsReader& sysfs, const std::vector<Node>& nodes) {
  const Node& device = nodes.front();
  if (device.subsystem == "scsi") return scsi_reading(sysfs, nodes);
  Reading r;
  if (device.subsystem == "nvme" || device.subsystem == "nvme-subsystem") {
    r.attachment = nvme_attachment;
    r.rotation_reported = true;
    r.id.model = attribute(sysfs, device.path, "model");
    r.id.serial = attribute(sysfs, device.path, "serial");
  } else if (device.subsystem == "mmc") {
    r.attachment = card_attachment;
    r.rotation_reported = true;
    // The card's product name; its maker is only a number from the card's register.
    r.id.model = attribute(sysfs, device.path, "name");
    r.id.serial = attribute(sysfs, device.path, "serial");
    r.id.card_type = attribute(sysfs, device.path, "type");
  } else if (device.subsystem == "virtio") {
    r.attachment = virtio_attachment;
  }
  return r;
}

}  // namespace

std::string printable_text(std::string_view text) {
  if (!utf8::is_valid(text.begin(), text.end())) return {};
  for (char c : text)
    if ((static_cast<unsigned char>(c) < 0x20 && c != ' ') || c == 0x7f) return {};
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return {};
  return std::string(text.substr(begin, text.find_last_not_of(' ') - begin + 1));
}

StorageDevice storage_device_of(const SysfsReader& sysfs, const std::string& disk_name, const std::string& disk_path) {
  if (parent_path(disk_path) == "devices/virtual/block") return virtual_device(sysfs, disk_name, disk_path);

  const std::vector<Node> nodes = ancestry(sysfs, disk_path);
  Reading r = nodes.empty() ? Reading{} : device_reading(sysfs, nodes);
  if (const Attachment* external = external_link(sysfs, nodes)) r.attachment = *external;
  if (r.attachment.bus_name == usb_attachment.bus_name) {
    // Bridges that leave the SCSI names blank still have the USB device's own.
    if (const Node* usb = nearest(nodes, is_usb_device); usb && !is_root_hub(*usb)) {
      if (r.id.vendor.empty()) r.id.vendor = attribute(sysfs, usb->path, "manufacturer");
      if (r.id.model.empty()) r.id.model = attribute(sysfs, usb->path, "product");
    }
  }
  if (r.id.serial.empty()) r.id.serial = attribute(sysfs, disk_path, "serial");
  if (r.rotation_reported && r.id.medium_type.empty() &&
      sysfs.read_number(disk_path + "/queue/rotational") == 0u)
    r.id.medium_type = "Solid State";

  Dictionary properties;
  if (auto pc = protocol_characteristics(r.attachment); !pc.empty())
    properties["Protocol Characteristics"] = std::move(pc);
  if (auto dc = device_characteristics(r.id); !dc.empty()) properties["Device Characteristics"] = std::move(dc);
  if (r.id.smart_capable) properties["SMART Capable"] = true;
  if (!r.id.card_type.empty()) properties["Card Characteristics"] = Dictionary{{"Card Type", Value(r.id.card_type)}};

  StorageDevice device;
  device.attachment = r.attachment;
  device.model = r.id.model;
  const std::string name = nodes.empty() ? std::string(r.attachment.bus_name) : nodes.front().name;
  device.entry = std::make_shared<RegistryEntry>(EntryKind::device, class_storage_device, name,
                                                 nodes.empty() ? std::string() : name, std::move(properties),
                                                 ancestor_chain(sysfs, nodes), device_path(disk_name));
  return device;
}

}  // namespace platform::iokit
