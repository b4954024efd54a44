// One entry of the device registry: a whole disk or a partition (class "IOMedia"), the block
// storage driver above a whole disk, or a device on the way up to the machine's buses (the
// storage device itself, a USB device, a PCI function, ...). An entry is a snapshot of what the
// kernel said when it was built: its properties do not change, and it keeps its parent alive,
// so a caller can walk upwards after the device has gone.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/value.h"

namespace platform::iokit {

// Class names the media code looks for.
inline constexpr std::string_view class_media = "IOMedia";
inline constexpr std::string_view class_storage_driver = "IOBlockStorageDriver";
inline constexpr std::string_view class_storage_device = "IOBlockStorageDevice";
inline constexpr std::string_view class_usb_device = "IOUSBDevice";
inline constexpr std::string_view class_usb_interface = "IOUSBInterface";
inline constexpr std::string_view class_pci_device = "IOPCIDevice";
inline constexpr std::string_view class_service = "IOService";  // every entry is one

enum class EntryKind { whole_disk, partition, storage_driver, device };

class RegistryEntry;
using Entry = std::shared_ptr<const RegistryEntry>;

class RegistryEntry {
 public:
  RegistryEntry(EntryKind kind, std::string_view class_name, std::string name, std::string kernel_name,
                Dictionary properties, Entry parent, std::string device_node = {});

  EntryKind kind() const { return kind_; }
  bool is_media() const { return kind_ == EntryKind::whole_disk || kind_ == EntryKind::partition; }
  const std::string& class_name() const { return class_name_; }
  // Whether the entry is of that class: its own, "IOService" for every entry.
  bool conforms_to(std::string_view class_name) const;

  // The registry name: for a medium the name users see (its model with " Media", a partition's
  // name), which stays the same whatever kernel name the device gets; for a device its sysfs
  // name.
  const std::string& name() const { return name_; }
  // The kernel's name: "sdb1" for a medium, the sysfs folder's name ("2-1", "6:0:0:0") for a device.
  const std::string& kernel_name() const { return kernel_name_; }

  const Dictionary& properties() const { return properties_; }
  // The property under `key`; the null value when there is none.
  const Value& property(std::string_view key) const;

  // The entry above; null at the top.
  const Entry& parent() const { return parent_; }

  // The node through which commands reach the drive ("/dev/sdb"), for a whole disk and its
  // storage device; "" for every other entry.
  const std::string& device_node() const { return device_node_; }

 private:
  EntryKind kind_;
  std::string class_name_;
  std::string name_;
  std::string kernel_name_;
  Dictionary properties_;
  Entry parent_;
  std::string device_node_;
};

}  // namespace platform::iokit
