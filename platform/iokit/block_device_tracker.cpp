#include "platform/iokit/block_device_tracker.h"

#include <algorithm>
#include <set>

#include "platform/iokit/registry.h"

namespace platform::iokit {
namespace {

using Kind = DeviceNotice::Kind;

bool holds_medium(const std::optional<BlockDeviceState>& state, bool partition) {
  return state && state->partition == partition && state->size > 0;
}

// Whether an event tells of an earlier medium of the disk than the one it holds now (the two
// events of a detach carry the number of the medium that went).
bool about_earlier_medium(const BlockEvent& event, const std::optional<uint64_t>& current) {
  return event.diskseq && current && *event.diskseq != *current;
}

bool same_medium(const std::optional<uint64_t>& known, const std::optional<uint64_t>& current) {
  return !known || !current || *known == *current;
}

}  // namespace

BlockDeviceTracker::BlockDeviceTracker(SysfsReader sysfs) : sysfs_(std::move(sysfs)) {}

std::vector<DeviceNotice> BlockDeviceTracker::discover() {
  Notices out = rescan();
  out.push_back({Kind::discovery_completed, ""});
  return out;
}

bool BlockDeviceTracker::is_known_disk(const std::string& name) const {
  auto it = known_.find(name);
  return it != known_.end() && !it->second.partition;
}

void BlockDeviceTracker::match(const BlockDeviceState& state, Notices& out) {
  known_[state.name] = Known{state.partition, state.disk, state.size, state.diskseq, state.node};
  out.push_back({Kind::matched, state.name});
}

void BlockDeviceTracker::refresh(Known& known, const BlockDeviceState& state, const std::string& name, Notices& out) {
  known.size = state.size;
  out.push_back({Kind::refreshed, name});
}

void BlockDeviceTracker::terminate(const std::string& name, Notices& out) {
  auto it = known_.find(name);
  if (it == known_.end()) return;
  if (!it->second.partition) {
    std::vector<std::string> partitions;
    for (const auto& [n, k] : known_)
      if (k.partition && k.disk == name) partitions.push_back(n);
    std::sort(partitions.begin(), partitions.end(),
              [](const std::string& a, const std::string& b) { return compare_kernel_names(a, b) < 0; });
    for (const auto& p : partitions) {
      // A node that is still there belongs to no medium now.
      const NodeIdentity node = known_[p].node;
      if (auto now = read_block_device(sysfs_, p); now && now->node == node) leftover_partitions_[node] = p;
      known_.erase(p);
      out.push_back({Kind::terminated, p});
    }
  }
  known_.erase(name);
  out.push_back({Kind::terminated, name});
}

std::vector<DeviceNotice> BlockDeviceTracker::handle(const std::vector<BlockEvent>& events) {
  Notices out;
  for (const auto& event : events) {
    if (event.subsystem != "block" || event.type == BlockDeviceType::other) continue;
    const std::optional<BlockDeviceState> now = read_block_device(sysfs_, event.name);
    if (event.action == BlockAction::remove) {
      handle_removal(event.name, now, out);
      continue;
    }
    if (event.type == BlockDeviceType::disk)
      handle_disk(event, now, out);
    else
      handle_partition(event, now, out);
  }
  return out;
}

void BlockDeviceTracker::handle_removal(const std::string& name, const std::optional<BlockDeviceState>& now,
                                        Notices& out) {
  // Handled late, a removal may find another device under the name already: only the device it
  // is about goes. The newcomer is matched by its own event.
  const auto still_there = [&](const NodeIdentity& node) { return now && now->node == node; };
  std::erase_if(leftover_partitions_,
                [&](const auto& entry) { return entry.second == name && !still_there(entry.first); });
  auto it = known_.find(name);
  if (it != known_.end() && !still_there(it->second.node)) terminate(name, out);
}

bool BlockDeviceTracker::sync_disk(const std::string& name, const std::optional<BlockDeviceState>& now,
                                   const std::optional<uint64_t>& current, Notices& out) {
  auto it = known_.find(name);
  if (it != known_.end() && it->second.partition) {
    terminate(name, out);  // the name stands for another kind of device now
    it = known_.end();
  }
  const bool present = holds_medium(now, false);
  if (it != known_.end()) {
    if (present && it->second.node == now->node && same_medium(it->second.diskseq, current)) return true;
    terminate(name, out);  // gone, or another medium: its partitions go with it
  }
  if (present) {
    BlockDeviceState state = *now;
    state.diskseq = current;
    match(state, out);
  }
  return false;
}

void BlockDeviceTracker::handle_disk(const BlockEvent& event, const std::optional<BlockDeviceState>& now,
                                     Notices& out) {
  // The kernel's present number where it keeps one; the event's on a kernel without.
  const std::optional<uint64_t> current = now && now->diskseq ? now->diskseq : event.diskseq;
  if (sync_disk(event.name, now, current, out) && !about_earlier_medium(event, current))
    refresh(known_.at(event.name), *now, event.name, out);
}

void BlockDeviceTracker::handle_partition(const BlockEvent& event, const std::optional<BlockDeviceState>& now,
                                          Notices& out) {
  auto it = known_.find(event.name);
  if (it != known_.end() && !it->second.partition) {
    terminate(event.name, out);
    it = known_.end();
  }
  const bool present = holds_medium(now, true);
  if (present) {
    // The disk as it is now, before its partition: the events that told of its present medium
    // may have been lost, or wait behind this one. A partition is only ever matched on a disk
    // known with the medium it belongs to.
    const std::optional<BlockDeviceState> disk = read_block_device(sysfs_, now->disk);
    sync_disk(now->disk, disk, disk ? disk->diskseq : std::nullopt, out);
    it = known_.find(event.name);  // gone when the disk's medium was
  }
  if (it != known_.end()) {
    if (present && it->second.node == now->node && it->second.disk == now->disk) {
      if (!about_earlier_medium(event, now->diskseq)) refresh(it->second, *now, event.name, out);
      return;
    }
    terminate(event.name, out);  // gone, or another partition node under the name: looked at anew below
  }
  if (!present || !is_known_disk(now->disk) || leftover_partitions_.count(now->node) != 0 ||
      about_earlier_medium(event, now->diskseq))
    return;
  match(*now, out);
}

std::vector<DeviceNotice> BlockDeviceTracker::rescan() {
  const std::vector<BlockDeviceState> devices = read_block_devices(sysfs_);
  std::map<std::string, const BlockDeviceState*> by_name;
  std::set<NodeIdentity> nodes;
  for (const auto& d : devices) {
    by_name[d.name] = &d;
    nodes.insert(d.node);
  }
  std::erase_if(leftover_partitions_, [&](const auto& entry) { return nodes.count(entry.first) == 0; });

  Notices out;
  auto still_there = [&](const std::string& name, const Known& k) {
    auto it = by_name.find(name);
    if (it == by_name.end()) return false;
    const BlockDeviceState& now = *it->second;
    return now.partition == k.partition && now.size > 0 && now.node == k.node && now.disk == k.disk &&
           same_medium(k.diskseq, now.diskseq);
  };
  // Disks first: their partitions go with them.
  for (bool partitions : {false, true}) {
    std::vector<std::string> gone;
    for (const auto& [name, k] : known_)
      if (k.partition == partitions && !still_there(name, k)) gone.push_back(name);
    for (const auto& name : gone) terminate(name, out);
  }
  for (const auto& d : devices) {
    if (d.size == 0) continue;
    auto it = known_.find(d.name);
    if (it != known_.end()) {
      if (it->second.size != d.size) refresh(it->second, d, d.name, out);
    } else if (!d.partition || (is_known_disk(d.disk) && leftover_partitions_.count(d.node) == 0)) {
      match(d, out);
    }
  }
  return out;
}

}  // namespace platform::iokit
