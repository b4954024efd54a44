/*
 * Creates a medium from registry properties and guards its changeable state with a
 * shared/exclusive lock. The BSD name given at construction serves as identity: hash, isEqual and
 * compare read it without locking. Stored values, the represented object and the attribute flags
 * are read under the shared lock, and the setters here release what they replace only after
 * unlocking.
 */
#include "media/medium/media.h"

#include <cstdio>

#include "media/medium/media_attributes.h"
#include "media/medium/media_log.h"
#include "media/extensions/name_order.h"

std::shared_ptr<KVMedia> KVMedia::initWithIORegProperties(const platform::Dictionary& properties,
                                                          std::weak_ptr<KVMediaProvider> provider) {
  const platform::Value* name = platform::find(properties, KVMediaBSDNameProperty);
  // Without a name property the medium gets an empty name, which isEqual never matches to another
  // object.
  auto media = std::make_shared<KVMedia>(Passkey{}, name ? name->string_or("") : std::string(), std::move(provider));
  // Not yet shared with any other thread: no lock is needed.
  media->state_.e_attributeFlags = KVMediaAttributes::DiskArb;
  media->state_.e_fsType = KVMediaFSType::Unknown;
  // Comes after the two defaults above, which would otherwise overwrite anything it sets in those
  // fields.
  media->updateProperties(properties);
  return media;
}

KVMedia::KVMedia(Passkey, std::string bsdName, std::weak_ptr<KVMediaProvider> provider)
    : e_provider(std::move(provider)), e_bsdName(std::move(bsdName)) {}

KVMedia::~KVMedia() {
  const platform::Value* name = platform::find(state_.e_media, KVMediaBSDNameProperty);
  KVMediaLog(6, "Media <%@, %p> dealloc", name ? name->string_or("") : std::string(), this);
}

// Agrees with isEqual: equal media share a name and so a hash. Nameless media share one too,
// though they are unequal.
size_t KVMedia::hash() const { return std::hash<std::string>()(e_bsdName); }

// Two objects named "disk2" are equal; two nameless ones are equal only if they are the same
// object.
bool KVMedia::isEqual(const KVMedia* other) const {
  if (other == nullptr) return false;
  if (other == this) return true;
  return !e_bsdName.empty() && e_bsdName == other->e_bsdName;
}

std::weak_ordering KVMedia::compare(const KVMedia& other) const {
  if (&other == this) return std::weak_ordering::equivalent;
  return KVCompareNamesNumerically(e_bsdName, other.e_bsdName);
}

std::string KVMedia::description() const {
  const bool writable = anyAttribute(KVMediaAttributes::MediaWritable);
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return "<" + e_bsdName + " (" + (writable ? "w" : "r") + "), " + address + ">";
}

void KVMedia::lock(bool exclusive) const {
  if (exclusive) {
    e_lock.lock();
  } else {
    e_lock.lock_shared();
  }
}

void KVMedia::unlock() const {
  // One release serves both modes: the platform's lock knows which one the caller holds.
  e_lock.unlock();
}

std::optional<KVMediaStoreValue> KVMedia::valueForUndefinedKey(std::string_view key) const {
  ReadLock guard = readLock();
  auto found = state_.e_values.find(key);
  if (found == state_.e_values.end()) return std::nullopt;
  return found->second;
}

// An empty value removes the key; removing a key that is not there changes nothing.
void KVMedia::setValueForUndefinedKey(std::optional<KVMediaStoreValue> value, std::string_view key) {
  // The old value goes after the lock: dropping a set of media may free media, whose
  // destructors must not run under this medium's lock.
  std::optional<KVMediaStoreValue> previous;
  WriteLock guard = writeLock();
  auto found = state_.e_values.find(key);
  if (found != state_.e_values.end()) {
    // Moved out before the overwrite or erase, either of which would destroy the old value under
    // the lock.
    previous = std::move(found->second);
    if (value) {
      found->second = std::move(*value);
    } else {
      state_.e_values.erase(found);
    }
  } else if (value) {
    state_.e_values.emplace(std::string(key), std::move(*value));
  }
  guard.unlock();
}

// Returns a copy, so later changes to the medium do not show in it.
KVMediaStore KVMedia::internalState() const {
  ReadLock guard = readLock();
  return state_.e_values;
}

std::shared_ptr<void> KVMedia::representedObject() const {
  ReadLock guard = readLock();
  return state_.e_object;
}

void KVMedia::setRepresentedObject(std::shared_ptr<void> object) {
  WriteLock guard = writeLock();
  state_.e_object.swap(object);
  guard.unlock();
  // `object` now holds the previous one, released here without the lock.
}

// One shared bit is enough: flags 6 with mask 3 answer true, flags 4 with mask 3 false. A zero
// mask is always false.
bool KVMedia::anyAttribute(uint64_t mask) const {
  ReadLock guard = readLock();
  return (state_.e_attributeFlags & mask) != 0;
}
