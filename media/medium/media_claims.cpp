/*
 * Keeps the marks that restrict how a medium is used or shown: exclusive claims, privacy, the
 * restricted flag, the custom icon and the SMART state. Claims are looked up through the parents,
 * privacy is pushed down to the children, and restriction spreads up to the parents and the
 * backing stores. Changes are made under the write lock of one medium at a time; the lock is
 * released before another medium is visited.
 */
#include <vector>

#include "media/medium/media.h"
#include "media/medium/media_attributes.h"
#include "media/medium/media_log.h"

using namespace KVMediaAttributes;

// Only this medium's own bit, set by this process; claimedExclusive() also asks the parents and
// Disk Arbitration.
bool KVMedia::claimedByApplication() const { return anyAttribute(ClaimedExclusive); }

bool KVMedia::claimedExclusive() const {
  // A claim of the whole disk holds every partition on it.
  if (std::shared_ptr<KVMedia> up = parent(); up && up->claimedExclusive()) return true;
  if (anyAttribute(ClaimedExclusive)) return true;
  // Asked last, for claims that the flag does not show. Without a registry or a known disk the
  // medium counts as unclaimed.
  std::shared_ptr<KVMediaProvider> registry = provider();
  const std::optional<KVDiskArbitrationDisk> disk = registry ? registry->diskArbitrationDisk(e_bsdName) : std::nullopt;
  return disk && disk->claimed;
}

void KVMedia::setClaimedExclusive(bool claimed) {
  WriteLock guard = writeLock();
  if (claimed) {
    state_.e_attributeFlags |= ClaimedExclusive;
  } else {
    state_.e_attributeFlags &= ~ClaimedExclusive;
  }
}

void KVMedia::setPrivateUsingDiskArb() {
  std::shared_ptr<KVMediaProvider> registry = provider();
  if (!registry) return;
  if (std::optional<KVDiskArbitrationDisk> disk = registry->diskArbitrationDisk(e_bsdName)) setPrivateWithDiskRef(*disk);
}

void KVMedia::setPrivateWithDiskRef(const KVDiskArbitrationDisk& disk) {
  setPrivate((disk.options & kDADiskOptionPrivate) != 0, PrivateByDiskArb);
}

// Sets the bits only if none of them is set, and clears them only if all are. With
// PrivateByDiskArb the bits are 0x500000. A medium that is private for another reason has 0x100000
// alone, so Disk Arbitration can neither add its bit nor lift that privacy.
void KVMedia::setPrivate(bool isPrivate, uint64_t requirements) {
  const uint64_t reasons = requirements | Private;
  KVMediaList children;                   // released after the lock
  std::optional<KVMediaStoreValue> dropped;
  bool changed = false;
  WriteLock guard = writeLock();
  // A copy, so that the children are visited after this lock is released and each can take its
  // own.
  if (state_.e_children) children = *state_.e_children;
  uint64_t& flags = state_.e_attributeFlags;
  if (isPrivate && (flags & reasons) == 0) {
    flags |= reasons;
    state_.e_values[std::string(KVMediaSuppressGUIKey)] = platform::Value(true);
    changed = true;
  } else if (!isPrivate && (flags & reasons) == reasons) {
    flags &= ~reasons;
    if (auto found = state_.e_values.find(KVMediaSuppressGUIKey); found != state_.e_values.end()) {
      dropped = std::move(found->second);
      state_.e_values.erase(found);
    }
    changed = true;
  }
  guard.unlock();
  // An unchanged medium ends the descent, so its children are not visited either.
  if (!changed) return;
  KVMediaLog(6, isPrivate ? "%@ set private" : "%@ unset private", self());
  for (const std::shared_ptr<KVMedia>& child : children) child->setPrivate(isPrivate, requirements);
}

KVMediaSet KVMedia::ancestors() const {
  // Logical devices may be built on logical devices (a mapped volume on a RAID set): their
  // backing stores are followed to the end, so that the disks at the bottom count as well.
  KVMediaSet found;
  std::vector<std::shared_ptr<KVMedia>> pending{self()};
  while (!pending.empty()) {
    const std::shared_ptr<KVMedia> media = std::move(pending.back());
    pending.pop_back();
    KVMediaSet next = media->physicalBackingStore();
    if (std::shared_ptr<KVMedia> up = media->parent()) next.insert(std::move(up));
    // Only a medium seen for the first time is queued, so the loop ends even if two paths meet or
    // form a circle. For a volume on disk2, built on a partition of disk0, the result is disk2,
    // that partition and disk0.
    for (const std::shared_ptr<KVMedia>& candidate : next)
      if (candidate && found.insert(candidate).second) pending.push_back(candidate);
  }
  // A circle of backing stores could have brought the medium itself into the set.
  found.erase(self());
  return found;
}

// Uses ancestors(), so the disks beneath a logical volume are marked too, not just its direct
// parents.
void KVMedia::setRestrictedDeviceAndAncestors() {
  {
    WriteLock guard = writeLock();
    state_.e_attributeFlags |= Restricted;
  }
  for (const std::shared_ptr<KVMedia>& ancestor : ancestors()) {
    WriteLock guard = ancestor->writeLock();
    ancestor->state_.e_attributeFlags |= Restricted;
  }
}

bool KVMedia::loadCustomVolumeIcon() {
  const std::optional<std::string> where = mountPoint();
  if (!where) return false;
  const std::shared_ptr<KVMediaIconLoader> loader = KVMediaIconLoaderInUse();
  const std::shared_ptr<KVMediaImage> icon = loader ? loader->effectiveIcon(*where) : nullptr;
  if (!icon) return false;
  // A copy, because the name is changed next and the loader's own image must keep its name.
  auto copy = std::make_shared<KVMediaImage>(*icon);
  copy->name = e_bsdName;
  WriteLock guard = writeLock();
  copy.swap(state_.e_icon);
  state_.e_attributeFlags |= CustomIcon;
  guard.unlock();
  // `copy` now holds the previous icon, released here without the lock.
  return true;
}

KVIOService KVMedia::SMARTService() const {
  ReadLock guard = readLock();
  return state_.e_smartService;
}

// The first service stays: later ones and null are ignored.
void KVMedia::setSMARTService(const KVIOService& service) {
  if (!service) return;
  WriteLock guard = writeLock();
  if (!state_.e_smartService) state_.e_smartService = service;
}

bool KVMedia::isSMART() const { return !anyAttribute(NotSMART); }

// Has no effect once a SMART service is known. Until this mark is set, isSMART() answers true,
// even for a medium that has not been checked.
void KVMedia::setNotSMART() {
  WriteLock guard = writeLock();
  if (!state_.e_smartService) state_.e_attributeFlags |= NotSMART;
}
