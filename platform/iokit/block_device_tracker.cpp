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

void BlockDeviceTracker::note_failure(const std::error_code& ec) {
  if (!read_failure_) read_failure_ = ec;
}

bool BlockDeviceTracker::is_known_disk(const std::string& name) const {
  auto it = known_.find(name);
  return it != known_.end() && !it->second.partition;
}

bool BlockDeviceTracker::may_match(const BlockDeviceState& partition) const {
  auto disk = known_.find(partition.disk);
  if (disk == known_.end() || disk->second.partition) return false;
  auto left = leftover_partitions_.find(partition.node);
  if (left == leftover_partitions_.end()) return true;
  // A kernel without sequence numbers cannot tell the medium back from another one.
  const std::optional<uint64_t>& medium = left->second.medium;
  return medium && disk->second.diskseq && *medium == *disk->second.diskseq;
}

void BlockDeviceTracker::match(const BlockDeviceState& state, Notices& out) {
  known_[state.name] = Known{state.partition, state.disk, state.size, state.diskseq, state.node};
  leftover_partitions_.erase(state.node);
  out.push_back({Kind::matched, state.name});
}

void BlockDeviceTracker::match_partitions(const std::string& disk, Notices& out) {
  std::error_code ec;
  for (const BlockDeviceState& partition : read_partitions(sysfs_, disk, ec))
    if (partition.size > 0 && !knows(partition.name) && may_match(partition)) match(partition, out);
  if (ec) note_failure(ec);
}

void BlockDeviceTracker::refresh(Known& known, const BlockDeviceState& state, const std::string& name, Notices& out) {
  known.size = state.size;
  out.push_back({Kind::refreshed, name});
}

void BlockDeviceTracker::terminate(const std::string& name, Notices& out) {
  auto it = known_.find(name);
  if (it == known_.end()) return;
  if (!it->second.partition) {
    const std::optional<uint64_t> medium = it->second.diskseq;
    std::vector<std::string> partitions;
    for (const auto& [n, k] : known_)
      if (k.partition && k.disk == name) partitions.push_back(n);
    std::sort(partitions.begin(), partitions.end(),
              [](const std::string& a, const std::string& b) { return compare_kernel_names(a, b) < 0; });
    for (const auto& p : partitions) {
      // A node that is still there belongs to no medium now, unless its own comes back; one that
      // cannot be read may be there.
      const NodeIdentity node = known_[p].node;
      std::error_code ec;
      auto now = read_block_device(sysfs_, p, ec);
      if (ec || (now && now->node == node)) leftover_partitions_[node] = Leftover{p, medium};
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
    std::error_code ec;
    const std::optional<BlockDeviceState> now = read_block_device(sysfs_, event.name, ec);
    if (ec) {
      // Not read is not gone: the device stays as it was known until a scan can read it.
      note_failure(ec);
      continue;
    }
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
                [&](const auto& entry) { return entry.second.name == name && !still_there(entry.first); });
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
    match_partitions(name, out);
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
    std::error_code ec;
    const std::optional<BlockDeviceState> disk = read_block_device(sysfs_, now->disk, ec);
    if (ec) {
      note_failure(ec);
      return;
    }
    const bool was_known = it != known_.end();
    sync_disk(now->disk, disk, disk ? disk->diskseq : std::nullopt, out);
    it = known_.find(event.name);  // gone when the disk's medium was; matched when the disk was
    if (!was_known && it != known_.end()) return;
  }
  if (it != known_.end()) {
    if (present && it->second.node == now->node && it->second.disk == now->disk) {
      if (!about_earlier_medium(event, now->diskseq)) refresh(it->second, *now, event.name, out);
      return;
    }
    terminate(event.name, out);  // gone, or another partition node under the name: looked at anew below
  }
  if (!present || !may_match(*now) || about_earlier_medium(event, now->diskseq)) return;
  match(*now, out);
}

std::vector<DeviceNotice> BlockDeviceTracker::rescan() {
  const BlockDeviceListing listing = read_block_devices(sysfs_);
  if (!listing.listed) {
    // No list is no answer: every medium stays as it is known.
    note_failure(listing.error);
    return {};
  }
  const std::set<std::string> unreadable(listing.unreadable.begin(), listing.unreadable.end());
  std::map<std::string, const BlockDeviceState*> by_name;
  std::set<NodeIdentity> nodes;
  for (const auto& d : listing.devices) {
    by_name[d.name] = &d;
    nodes.insert(d.node);
  }
  std::erase_if(leftover_partitions_, [&](const auto& entry) {
    return nodes.count(entry.first) == 0 && unreadable.count(entry.second.name) == 0;
  });

  Notices out;
  auto still_there = [&](const std::string& name, const Known& k) {
    if (unreadable.count(name) != 0) return true;  // as far as anyone can tell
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
  for (const auto& d : listing.devices) {
    if (d.size == 0) continue;
    auto it = known_.find(d.name);
    if (it != known_.end()) {
      if (it->second.size != d.size) refresh(it->second, d, d.name, out);
    } else if (!d.partition || may_match(d)) {
      match(d, out);
    }
  }
  if (listing.complete())
    read_failure_.clear();
  else
    note_failure(listing.error);
  return out;
}

}  // namespace platform::iokit
