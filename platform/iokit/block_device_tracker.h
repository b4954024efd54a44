// Keeps track of the machine's media (whole disks and partitions with a size) and turns the
// kernel's block events, and scans of its device list, into notices for the media registry: a
// medium matched (it appeared), terminated (it went) or refreshed (it changed).
//
// An event only says which device to look at: what the device is now is read from sysfs when
// the event is handled, so events handled late (several at once, after the device changed
// again), repeated or in another order still leave the registry as the machine is.
//
//   event or finding                                   notices
//   add/change of an unknown disk with a size          matched(disk)
//   add of an unknown partition with a size, its disk  matched(partition); its disk first brought
//     holding the medium the event is about              up to date, as a change of it would
//   change of a known disk that now has size 0         terminated(each partition), terminated(disk)
//     (a detached loop device), or remove of it
//   change of a known disk whose medium sequence       terminated(each partition), terminated(disk),
//     number (DISKSEQ) differs: a reused name           matched(disk)
//   other change of a known device (RESIZE, media      refreshed(device)
//     change); not for an event about an earlier
//     medium (its DISKSEQ is not the current one)
//   remove, or size 0, of a known partition            terminated(partition)
//   remove of a device whose node is still listed     nothing (the event is older than the
//                                                        device; another device under the
//                                                        name is matched by its own event)
//   events of another subsystem or device type, of     nothing
//     unknown devices without a size
//
// Partitions go before their disk, so a registry never holds a partition whose disk it has
// removed; a disk comes before its partitions. Partitions that were added by hand outlive the
// medium of their disk on this kernel (their nodes stay, and give I/O errors): they are
// terminated with it, and a later scan does not take such a node for a new partition.
//
// Not thread-safe: one thread (the disk-event monitor's) owns a tracker.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/iokit/block_device_state.h"
#include "platform/iokit/block_event.h"
#include "platform/iokit/sysfs_reader.h"

namespace platform::iokit {

struct DeviceNotice {
  enum class Kind { matched, terminated, refreshed, discovery_completed };
  Kind kind;
  std::string name;  // the kernel name; empty for discovery_completed

  bool operator==(const DeviceNotice&) const = default;
};

class BlockDeviceTracker {
 public:
  explicit BlockDeviceTracker(SysfsReader sysfs);

  // The initial discovery: a scan (see rescan), then discovery_completed.
  std::vector<DeviceNotice> discover();

  // The notices that the events lead to, in order.
  std::vector<DeviceNotice> handle(const std::vector<BlockEvent>& events);

  // Compares the kernel's device list with what is known: media that went (or hold another
  // medium now) are terminated, new ones matched, and those whose size changed refreshed. For
  // the discovery, for a machine without kernel events, and after events were lost.
  std::vector<DeviceNotice> rescan();

  // Whether `name` is a medium that was matched and has not been terminated since.
  bool knows(const std::string& name) const { return known_.count(name) != 0; }

 private:
  struct Known {
    bool partition = false;
    std::string disk;
    uint64_t size = 0;
    std::optional<uint64_t> diskseq;
    NodeIdentity node;
  };
  using Notices = std::vector<DeviceNotice>;

  void handle_removal(const std::string& name, const std::optional<BlockDeviceState>& now, Notices& out);
  void handle_disk(const BlockEvent& event, const std::optional<BlockDeviceState>& now, Notices& out);
  // Brings what is known of disk `name` in line with its state `now` and its present medium
  // `current`: matched when new, terminated when gone, both when it holds another medium. True
  // when it was known with that medium already.
  bool sync_disk(const std::string& name, const std::optional<BlockDeviceState>& now,
                 const std::optional<uint64_t>& current, Notices& out);
  void handle_partition(const BlockEvent& event, const std::optional<BlockDeviceState>& now, Notices& out);
  bool is_known_disk(const std::string& name) const;
  void match(const BlockDeviceState& state, Notices& out);
  void refresh(Known& known, const BlockDeviceState& state, const std::string& name, Notices& out);
  // Terminates `name`; a disk's partitions first.
  void terminate(const std::string& name, Notices& out);

  SysfsReader sysfs_;
  std::map<std::string, Known> known_;
  // Partition nodes left behind by the medium they belonged to, by node; forgotten when the node
  // goes.
  std::map<NodeIdentity, std::string> leftover_partitions_;
};

}  // namespace platform::iokit
