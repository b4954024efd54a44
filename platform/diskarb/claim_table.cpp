/*
 * Keeps a mutex-guarded map from each claimed medium to its one claim and settles conflicts
 * between owners. A claim collects the conflicting entries under the lock, asks their owners
 * without it, and then checks again from the start, because the table may have changed meanwhile.
 * Serial numbers show whether an entry is still the claim that was asked about.
 */
#include "platform/diskarb/claim_table.h"

#include <cerrno>

#include "platform/iokit/block_device_state.h"

namespace platform::diskarb {
namespace {

// Asking the other owners and taking the medium is tried again when a new claim came in between;
// a few rounds are enough for any real contention.
constexpr int max_rounds = 8;

}  // namespace

ClaimTable::ClaimTable()
    : ClaimTable([](const std::string& name) -> std::optional<std::string> {
        auto state = iokit::read_block_device(iokit::SysfsReader(), name);
        if (!state) return std::nullopt;
        return state->disk;
      }) {}

ClaimTable::ClaimTable(WholeDiskOf whole_disk_of) : whole_disk_of_(std::move(whole_disk_of)) {}

std::vector<ClaimTable::Conflict> ClaimTable::conflicts(const std::string& name, const std::string& disk,
                                                        const std::string& owner) const {
  std::vector<Conflict> found;
  // Claiming sdb runs into another owner's sdb1, whose disk is sdb; claiming sdb1 runs into sdb
  // but not into sdb2.
  for (const auto& [medium, claim] : claims_) {
    if (claim.owner == owner) continue;
    // The same medium, its disk, or (for a disk) one of its partitions.
    if (medium == name || medium == disk || claim.disk == name)
      found.push_back({medium, claim.serial, claim.on_request});
  }
  return found;
}

int ClaimTable::claim(const std::string& name, const std::string& owner, ReleaseRequest on_request) {
  const std::optional<std::string> disk = whole_disk_of_(name);
  if (!disk) return ENOENT;
  for (int round = 0; round < max_rounds; ++round) {
    std::vector<Conflict> in_the_way;
    {
      // The check and the insertion share one hold of the lock, so no conflicting claim can slip
      // in between.
      std::lock_guard lock(mutex_);
      in_the_way = conflicts(name, *disk, owner);
      if (in_the_way.empty()) {
        claims_[name] = Claim{owner, *disk, std::move(on_request), next_serial_++};
        return 0;
      }
    }
    for (const auto& c : in_the_way) {
      // Claims given up earlier in this loop stay given up even when a later owner refuses.
      if (!c.on_request || !c.on_request(c.name)) return EBUSY;
      std::lock_guard lock(mutex_);
      auto it = claims_.find(c.name);
      // If the medium was released and claimed again during the callback, the serial differs and
      // the newer claim stays for the next round to examine.
      if (it != claims_.end() && it->second.serial == c.serial) claims_.erase(it);
    }
  }
  return EBUSY;
}

int ClaimTable::release(const std::string& name, const std::string& owner) {
  std::lock_guard lock(mutex_);
  auto it = claims_.find(name);
  if (it == claims_.end() || it->second.owner != owner) return ENOENT;
  claims_.erase(it);
  return 0;
}

std::optional<std::string> ClaimTable::holder(const std::string& name) const {
  const std::optional<std::string> disk = whole_disk_of_(name);
  std::lock_guard lock(mutex_);
  auto own = claims_.find(name);
  // The medium's own claim comes first, so it is found even when the disk lookup gave nothing.
  if (own != claims_.end()) return own->second.owner;
  if (!disk || *disk == name) return std::nullopt;
  auto covering = claims_.find(*disk);
  if (covering == claims_.end()) return std::nullopt;
  return covering->second.owner;
}

void ClaimTable::forget(const std::string& name) {
  std::lock_guard lock(mutex_);
  // Compares the disk recorded when the claim was made, so a medium that is already gone need not
  // be looked up.
  std::erase_if(claims_, [&](const auto& entry) { return entry.first == name || entry.second.disk == name; });
}

}  // namespace platform::diskarb
