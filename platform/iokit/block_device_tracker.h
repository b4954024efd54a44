// Keeps track of the machine's media (whole disks and partitions with a size) and turns the
// kernel's block events, and scans of its device list, into notices for the media registry: a
// medium matched (it appeared), terminated (it went) or refreshed (it changed).
//
// An event only says which device to look at: what the device is now is read from sysfs when
// the event is handled, so events handled late (several at once, after the device changed
// again), repeated or in another order still leave the registry as the machine is.
//
//   event or finding                                   notices
//   add/change of an unknown disk with a size          matched(disk), matched(each partition
//                                                        listed in it, but nodes that another
//                                                        medium left behind)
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
//   an event whose device (or disk) cannot be read     nothing; read_failure() set
//
// Partitions go before their disk, so a registry never holds a partition whose disk it has
// removed; a disk comes before its partitions, and a disk that is matched brings the partitions
// listed in it. Partitions that were added by hand outlive the medium of their disk on this kernel
// (their nodes stay, and give I/O errors): they are terminated with it, and such a node is not
// taken for a partition of another medium. When the same medium comes back (a size that read 0
// for a moment, with the same DISKSEQ), its partitions come back with it.
//
// A device that cannot be read (out of descriptors, an I/O error: anything but its absence) is
// not taken for gone: what is known of it is kept, and read_failure() says that a scan is due,
// since the event that was not read will not come again. A scan that reads everything clears it.
//
// Not thread-safe: one thread (the disk-event monitor's) owns a tracker.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <system_error>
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

  // Why a read of the devices failed since the last scan that read them all; clear when none
  // did. While it is set, what the tracker knows may be behind the machine: scan again.
  const std::error_code& read_failure() const { return read_failure_; }

 private:
  struct Known {
    bool partition = false;
    std::string disk;
    uint64_t size = 0;
    std::optional<uint64_t> diskseq;
    NodeIdentity node;
  };
  // A partition node that its disk's medium left behind, and that medium's sequence number.
  struct Leftover {
    std::string name;
    std::optional<uint64_t> medium;
  };
  using Notices = std::vector<DeviceNotice>;

  void note_failure(const std::error_code& ec);

  void handle_removal(const std::string& name, const std::optional<BlockDeviceState>& now, Notices& out);
  void handle_disk(const BlockEvent& event, const std::optional<BlockDeviceState>& now, Notices& out);
  // Brings what is known of disk `name` in line with its state `now` and its present medium
  // `current`: matched (with its partitions) when new, terminated when gone, both when it holds
  // another medium. True when it was known with that medium already.
  bool sync_disk(const std::string& name, const std::optional<BlockDeviceState>& now,
                 const std::optional<uint64_t>& current, Notices& out);
  void handle_partition(const BlockEvent& event, const std::optional<BlockDeviceState>& now, Notices& out);
  bool is_known_disk(const std::string& name) const;
  // Whether `partition` may be matched: its disk is known, and its node is not one that another
  // medium of the disk left behind.
  bool may_match(const BlockDeviceState& partition) const;
  void match(const BlockDeviceState& state, Notices& out);
  // Matches the partitions now listed in known disk `disk` that may be matched.
  void match_partitions(const std::string& disk, Notices& out);
  void refresh(Known& known, const BlockDeviceState& state, const std::string& name, Notices& out);
  // Terminates `name`; a disk's partitions first.
  void terminate(const std::string& name, Notices& out);

  SysfsReader sysfs_;
  std::map<std::string, Known> known_;
  // Partition nodes left behind by the medium they belonged to, by node; forgotten when the node
  // goes or is matched again.
  std::map<NodeIdentity, Leftover> leftover_partitions_;
  std::error_code read_failure_;
};

}  // namespace platform::iokit
