// One event of the kernel's block layer, as the device tracker needs it: what happened to which
// device. Built from the KEY=value environment that the kernel sends with every uevent; that
// text comes from outside this process, so every field is checked and bounded, and an event
// whose device cannot be named is dropped.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace platform::iokit {

// "move", "online", "offline", "bind" and "unbind" are `other`.
enum class BlockAction { add, remove, change, other };
enum class BlockDeviceType { disk, partition, other };

struct BlockEvent {
  BlockAction action = BlockAction::other;
  std::string subsystem;  // SUBSYSTEM: "block" for every event the tracker acts on
  std::string name;       // the kernel name, the last part of DEVPATH: "loop3p1"
  BlockDeviceType type = BlockDeviceType::other;  // DEVTYPE
  std::string disk;       // for a partition: its disk's kernel name, the part of DEVPATH above it
  std::optional<uint64_t> diskseq;           // DISKSEQ: which medium of the disk the event is about
  std::optional<uint32_t> partition_number;  // PARTN
  std::optional<uint64_t> device;            // MAJOR and MINOR as one device number
  bool media_change = false;                 // DISK_MEDIA_CHANGE=1
  bool resize = false;                       // RESIZE=1
};

using UeventEnvironment = std::map<std::string, std::string, std::less<>>;

// The longest value of the environment that is read; the kernel's whole uevent buffer is 2 KiB.
inline constexpr size_t max_uevent_value = 2048;

// The event of a uevent's environment (ACTION, DEVPATH, SUBSYSTEM, DEVTYPE, DISKSEQ, PARTN,
// MAJOR, MINOR, DISK_MEDIA_CHANGE, RESIZE). Nothing when ACTION or DEVPATH is missing or too long,
// or the device's name is not a usable kernel name. A malformed number leaves its field empty.
std::optional<BlockEvent> parse_block_event(const UeventEnvironment& environment);

}  // namespace platform::iokit
