/*
 * Builds registry entries by moving their strings, properties and parent link into place, then
 * answers class and property queries from that one entry, without consulting its parents.
 */
#include "platform/iokit/registry_entry.h"

namespace platform::iokit {

RegistryEntry::RegistryEntry(EntryKind kind, std::string_view class_name, std::string name, std::string kernel_name,
                             Dictionary properties, Entry parent, std::string device_node)
    : kind_(kind),
      class_name_(class_name),
      name_(std::move(name)),
      kernel_name_(std::move(kernel_name)),
      properties_(std::move(properties)),
      parent_(std::move(parent)),
      device_node_(std::move(device_node)) {}

bool RegistryEntry::conforms_to(std::string_view class_name) const {
  return class_name == class_name_ || class_name == class_service;
}

// The reference points into this entry or at one shared null value, so a caller must keep the
// entry alive while using it.
const Value& RegistryEntry::property(std::string_view key) const {
  // Never destroyed: the media framework's threads read entries until the process ends.
  static const Value& null = *new const Value;
  const Value* v = find(properties_, key);
  return v ? *v : null;
}

}  // namespace platform::iokit
