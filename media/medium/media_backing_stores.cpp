/*
 * Finds the media that a logical device is built on and stores them as a set under
 * KVMediaBackingStoreKey. The attribute flags choose one of four lookups, for APFS, CoreStorage,
 * SoftRAID or other RAID sets, and each turns what the I/O registry reports into registered media.
 * The same entry point then runs two discoveries for whole disks, which correct the transport of
 * card readers and mark iPods. Locks are held only to copy or change state, not during the walks
 * through the registry.
 */
#include <strings.h>

#include <algorithm>

#include "media/medium/media.h"
#include "media/medium/media_attributes.h"
#include "media/medium/media_log.h"
#include "platform/iokit/transport.h"

using namespace KVMediaAttributes;
using platform::Value;

namespace {

constexpr std::string_view poolMediaClass = "AppleAPFSMedia";
constexpr std::string_view volumeGroupClass = "CoreStorageGroup";
constexpr std::string_view physicalVolumeClass = "CoreStoragePhysical";
constexpr std::string_view physicalVolumeUUIDKey = "com.apple.corestorage.pv.uuid";

// Takes no lock itself: callers that pass state_.e_values must hold the medium's lock for the
// duration of the call.
bool storeHas(const KVMediaStore& store, std::string_view key) { return store.find(key) != store.end(); }

// The registered media whose BSD names are in `names`; nothing when none is.
std::optional<KVMediaSet> registeredMediaNamed(const KVMedia& media, const std::vector<std::string>& names) {
  // Names without a registered medium are skipped, so the set may be smaller than the list. The
  // result is either nothing or a set with at least one member, and callers need not test for an
  // empty one.
  std::shared_ptr<KVMediaProvider> registry = media.provider();
  if (!registry) return std::nullopt;
  KVMediaSet found;
  for (const std::string& name : names)
    if (std::shared_ptr<KVMedia> member = registry->mediaWithBSDName(name)) found.insert(std::move(member));
  if (found.empty()) return std::nullopt;
  return found;
}

std::optional<std::string> stringValue(const Value& value) {
  if (const std::string* text = value.as_string()) return *text;
  return std::nullopt;
}

}  // namespace

// Copies the flags and the presence of the key under the lock, then searches without it, because
// the lookups visit other media. When a lookup finds nothing the key stays unset, so a later call
// searches again, for instance after the disks below have been registered.
void KVMedia::discoverBackingStore() {
  bool known = false;
  uint64_t flags = 0;
  {
    ReadLock guard = readLock();
    known = storeHas(state_.e_values, KVMediaBackingStoreKey);
    flags = state_.e_attributeFlags;
  }
  if ((flags & LogicalDeviceMask) && !known) {
    std::optional<KVMediaSet> found;
    // Containers and volumes of APFS are tested first. SoftRAID is no part of LogicalDeviceMask,
    // so a SoftRAID set gets this far only if it also carries a bit such as RAIDSet; its own test
    // must come before the general RAID lookup, which would otherwise take it.
    if (flags & SharedStoragePoolMask) {
      found = discoverAPFSBackingStore();
      // Only the container leaves its BSD name on the physical stores. A volume finds the same
      // stores but is not their container, so it must not write its name there.
      if (found && (flags & KVMediaAttributes::APFSReferenceContainer))
        for (const std::shared_ptr<KVMedia>& store : *found)
          store->setValueForUndefinedKey(KVMediaStoreValue(Value(e_bsdName)), KVMediaAPFSRefContainerKey);
    } else {
      const KVIOService service = copyIOService();
      if (flags & CoreStorageVolume) {
        found = discoverCSBackingStore(service);
      } else if (flags & SoftRAID) {
        found = discoverSoftRAIDBackingStore(service);
      } else {
        found = discoverAppleRAIDBackingStore(service);
      }
    }
    if (found) setValueForUndefinedKey(KVMediaStoreValue(std::move(*found)), KVMediaBackingStoreKey);
  }
  const bool cardReaderRan = performAppleCardReaderDiscovery();
  const bool playerRan = performAppleiPodDiscovery();
  // `known` dates from before the search, so observers are told about the first pass even when it
  // found nothing. Once the set is stored, only a discovery that really ran causes another
  // notification.
  if (!known || cardReaderRan || playerRan) KVPostMediaNotification(KVMediaNotificationUpdatedInfo, self());
}

// Climbs from the medium's own service to the nearest medium above it. A container reaches its
// physical store in one step; a volume first meets the pool's disk and needs a second step. A
// missing service or parent ends the search with nothing.
std::optional<KVMediaSet> KVMedia::discoverAPFSBackingStore() const {
  const KVIOService service = copyIOService();
  if (!service) return std::nullopt;
  KVIOService holder = copyParentForIOService(service, platform::iokit::class_media);
  // A volume's nearest medium is its pool's own disk; the pool lives one medium further down.
  if (holder && holder->class_name() == poolMediaClass) holder = copyParentForIOService(holder, platform::iokit::class_media);
  if (!holder) return std::nullopt;
  return registeredMediaNamed(*this, {holder->property(KVMediaBSDNameProperty).string_or("")});
}

// The volume group above the service lists the UUIDs of its physical volumes. The registered
// CoreStorage members are then searched for services that carry one of those UUIDs. Members that
// are not registered are left out, so the set may be incomplete.
std::optional<KVMediaSet> KVMedia::discoverCSBackingStore(const KVIOService& service) const {
  const KVIOService group = copyParentForIOService(service, volumeGroupClass);
  if (!group) return std::nullopt;
  std::vector<std::string> wanted;
  if (const platform::Array* volumes = group->property("com.apple.corestorage.lvg.physicalVolumes").as_array())
    for (const Value& volume : *volumes)
      if (const std::string* uuid = volume.as_string()) wanted.push_back(*uuid);

  std::shared_ptr<KVMediaProvider> registry = provider();
  KVMediaList candidates;
  if (registry)
    for (const std::shared_ptr<KVMedia>& media : registry->media())
      if (media->isCoreStorageMember()) candidates.push_back(media);
  if (candidates.empty()) return std::nullopt;

  KVMediaSet found;
  KVEnumerateServicesBelowMedia(
      *KVIOServicePlaneOf(*this), candidates, physicalVolumeClass,
      [&](const std::shared_ptr<KVMedia>& media, const KVIOService&, const platform::Dictionary& properties) {
        const platform::Value* uuid = platform::find(properties, physicalVolumeUUIDKey);
        const std::optional<std::string> text = uuid ? stringValue(*uuid) : std::nullopt;
        if (text && std::find(wanted.begin(), wanted.end(), *text) != wanted.end()) {
          found.insert(media);
          // Although the method is const for this medium, it writes to the members it finds: each
          // is given its own physical volume UUID and that of its group.
          media->setValueForUndefinedKey(KVMediaStoreValue(*uuid), physicalVolumeUUIDKey);
          const platform::Value* groupUUID = platform::find(properties, KVMediaCoreStorageGroupUUIDKey);
          media->setValueForUndefinedKey(groupUUID ? std::optional<KVMediaStoreValue>(*groupUUID) : std::nullopt,
                                         KVMediaCoreStorageGroupUUIDKey);
        }
        // True continues the walk. It ends as soon as every wanted volume has been found, and at
        // once if the group listed none, since 0 < 0 is false.
        return found.size() < wanted.size();
      });
  if (found.empty()) return std::nullopt;
  return found;
}

std::optional<KVMediaSet> KVMedia::discoverAppleRAIDBackingStore(const KVIOService& /*service*/) const {
  // The kernel itself lists the devices an array or a mapped device is built on.
  return registeredMediaNamed(*this, KVIOServicePlaneOf(*this)->backingStoreNames(e_bsdName));
}

// The driver's array is taken as a list of BSD names. Entries that are not text are skipped, and a
// missing array leaves the list empty, which gives nothing.
std::optional<KVMediaSet> KVMedia::discoverSoftRAIDBackingStore(const KVIOService& service) const {
  if (!service) return std::nullopt;
  std::vector<std::string> names;
  if (const platform::Array* providers = service->property("SoftRAID Provider Array").as_array())
    for (const Value& name : *providers)
      if (const std::string* text = name.as_string()) names.push_back(*text);
  return registeredMediaNamed(*this, names);
}

// Returns whether the search ran, not whether a card reader was found. It runs once for each
// internal whole disk, because the key stored below makes later calls return early.
bool KVMedia::performAppleCardReaderDiscovery() {
  {
    ReadLock guard = readLock();
    if (transportType() != KVMediaTransport::Internal || storeHas(state_.e_values, KVMediaSDCardDiscoveryKey) ||
        !(state_.e_attributeFlags & WholeDisk))
      return false;
  }
  // Stored before the walk, so a disk without a card reader is not searched again either.
  setValueForUndefinedKey(KVMediaStoreValue(Value(true)), KVMediaSDCardDiscoveryKey);
  KVEnumerateParentsOfMedia(self(), [](const std::shared_ptr<KVMedia>& media, const KVIOService&,
                                       const platform::Dictionary& properties) {
    if (!platform::find(properties, "Card Characteristics")) return true;
    constexpr uint32_t cardTransport = platform::iokit::bus_secure_digital | KVMediaTransport::Internal;
    // The new transport applies to the medium and its direct children, so that partitions give the
    // same answer as their disk. The whole word is replaced, both bus and attachment.
    KVMediaList affected = media->children().value_or(KVMediaList());
    affected.insert(affected.begin(), media);
    for (const std::shared_ptr<KVMedia>& m : affected) {
      WriteLock guard = m->writeLock();
      m->e_ioTransport.store(cardTransport, std::memory_order_relaxed);
    }
    return false;
  });
  return true;
}

// Runs once for each external whole disk, in the same way as the card reader search, and also
// returns whether it ran.
bool KVMedia::performAppleiPodDiscovery() {
  {
    ReadLock guard = readLock();
    if (transportType() != KVMediaTransport::External || storeHas(state_.e_values, KVMediaIPodDiscoveryKey) ||
        !(state_.e_attributeFlags & WholeDisk))
      return false;
  }
  setValueForUndefinedKey(KVMediaStoreValue(Value(true)), KVMediaIPodDiscoveryKey);
  KVEnumerateParentsOfMedia(self(), [](const std::shared_ptr<KVMedia>& media, const KVIOService&,
                                       const platform::Dictionary& properties) {
    const platform::Value* product = platform::find(properties, "USB Product Name");
    if (!product) return true;
    // The first parent with a product name decides, and the walk ends there whether it matches or
    // not. Case is ignored but the whole name must match: "IPOD" does, "iPod nano" does not.
    if (strcasecmp(product->string_or("").c_str(), "iPod") == 0) {
      WriteLock guard = media->writeLock();
      media->state_.e_attributeFlags |= IPod;
    }
    return false;
  });
  return true;
}
