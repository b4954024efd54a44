/*
 * Turns the variables of one uevent into a typed BlockEvent, without reading the device itself.
 * Variables are looked up through one bounded accessor, whose views point into the caller's map,
 * and then become an enum, a number, a flag or a copied string. Only a missing action, path or
 * usable name discards the event; other gaps leave their field at its default.
 */
#include "platform/iokit/block_event.h"

#include <sys/sysmacros.h>

#include <string_view>

#include "platform/decimal_number.h"
#include "platform/iokit/registry.h"
#include "platform/iokit/sysfs_reader.h"

namespace platform::iokit {
namespace {

std::optional<std::string_view> value_of(const UeventEnvironment& environment, std::string_view key) {
  // An overlong value reads as absent, so callers have one case to handle. The view stays valid
  // only while the environment is unchanged.
  auto it = environment.find(key);
  if (it == environment.end() || it->second.size() > max_uevent_value) return std::nullopt;
  return std::string_view(it->second);
}

template <typename Number>
std::optional<Number> number_of(const UeventEnvironment& environment, std::string_view key) {
  auto text = value_of(environment, key);
  if (!text) return std::nullopt;
  return parse_decimal_as<Number>(*text);
}

BlockAction action_of(std::string_view text) {
  if (text == "add") return BlockAction::add;
  if (text == "remove") return BlockAction::remove;
  if (text == "change") return BlockAction::change;
  return BlockAction::other;
}

// An empty optional equals no string, so a missing DEVTYPE falls through to `other`.
BlockDeviceType type_of(std::optional<std::string_view> text) {
  if (text == "disk") return BlockDeviceType::disk;
  if (text == "partition") return BlockDeviceType::partition;
  return BlockDeviceType::other;
}

}  // namespace

std::optional<BlockEvent> parse_block_event(const UeventEnvironment& environment) {
  auto action = value_of(environment, "ACTION");
  auto devpath = value_of(environment, "DEVPATH");
  if (!action || !devpath) return std::nullopt;

  BlockEvent event;
  event.action = action_of(*action);
  event.subsystem = std::string(value_of(environment, "SUBSYSTEM").value_or(""));
  event.name = last_component(*devpath);
  if (!is_kernel_name(event.name)) return std::nullopt;
  event.type = type_of(value_of(environment, "DEVTYPE"));
  if (event.type == BlockDeviceType::partition) {
    // A partition's folder sits in its disk's: ".../block/loop3/loop3p1".
    std::string disk = last_component(parent_path(*devpath));
    // An unusable parent name leaves `disk` empty but keeps the event.
    if (is_kernel_name(disk)) event.disk = std::move(disk);
  }
  event.diskseq = number_of<uint64_t>(environment, "DISKSEQ");
  event.partition_number = number_of<uint32_t>(environment, "PARTN");
  auto major_number = number_of<uint32_t>(environment, "MAJOR");
  auto minor_number = number_of<uint32_t>(environment, "MINOR");
  // Either half alone names no device; MAJOR=7 with MINOR=3 gives makedev(7, 3), 0x703.
  if (major_number && minor_number) event.device = makedev(*major_number, *minor_number);
  event.media_change = value_of(environment, "DISK_MEDIA_CHANGE") == "1";
  event.resize = value_of(environment, "RESIZE") == "1";
  return event;
}

}  // namespace platform::iokit
