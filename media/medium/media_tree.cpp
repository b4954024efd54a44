/*
 * Keeps the links between media: a medium holds its parent and a list of children, while the
 * logical volumes it backs are looked up when asked for. Readers get copies made under the lock,
 * so a result may be out of date but stays valid. addChild and remChild change the parent's list
 * alone; the child's own parent link is set by updateAttributesFromIOService before it calls them.
 * They queue their notice on the main run loop after the lock is released.
 */
#include <algorithm>

#include "media/medium/media.h"
#include "media/medium/media_attributes.h"
#include "media/medium/media_log.h"
#include "platform/runtime/notification_center.h"
#include "platform/runtime/run_loop.h"

namespace {

// The value stored under `key` when it is a set of media.
std::optional<KVMediaSet> storedSet(const KVMediaStore& store, std::string_view key) {
  // The caller holds the medium's lock; the copy returned stays usable after it lets go.
  auto found = store.find(key);
  if (found == store.end()) return std::nullopt;
  if (const auto* set = std::get_if<KVMediaSet>(&found->second)) return *set;
  return std::nullopt;
}

// The value stored under `key` when it is a string.
std::optional<std::string> storedString(const KVMediaStore& store, std::string_view key) {
  auto found = store.find(key);
  if (found == store.end()) return std::nullopt;
  if (const auto* value = std::get_if<platform::Value>(&found->second))
    if (const std::string* text = value->as_string()) return *text;
  return std::nullopt;
}

// Has the main thread post a child change of `parent`, without waiting.
void announceChildChange(std::shared_ptr<KVMedia> parent, std::string_view key, std::shared_ptr<KVMedia> child) {
  KVMediaUserInfo info;
  info.objects.emplace(std::string(key), platform::runtime::NotificationObject(std::move(child)));
  // The task owns parent and child, so both live until the notice is posted, even if the registry
  // drops them meanwhile.
  platform::runtime::RunLoop::main()->post([parent = std::move(parent), info = std::move(info)]() mutable {
    parent->postNotification(KVMediaNotificationChildChange, std::move(info));
  });
}

}  // namespace

std::shared_ptr<KVMedia> KVMedia::parent() const {
  ReadLock guard = readLock();
  return state_.e_parent;
}

std::optional<KVMediaList> KVMedia::children() const {
  ReadLock guard = readLock();
  return state_.e_children;
}

uint64_t KVMedia::childCount() const {
  ReadLock guard = readLock();
  return state_.e_children ? state_.e_children->size() : 0;
}

void KVMedia::addChild(const std::shared_ptr<KVMedia>& child) {
  if (!child) return;
  std::shared_ptr<KVMedia> replaced;  // released after the lock
  WriteLock guard = writeLock();
  if (!state_.e_children) state_.e_children.emplace();
  KVMediaList& list = *state_.e_children;
  auto found = std::find_if(list.begin(), list.end(), [&](const auto& m) { return child->isEqual(m.get()); });
  if (found == list.end()) {
    list.push_back(child);
    guard.unlock();
    announceChildChange(self(), KVMediaChildAddedKey, child);
    return;
  }
  // The newer object takes the old one's place in the list. The set of names is unchanged, so no
  // child change is announced.
  replaced = std::exchange(*found, child);
  guard.unlock();
  KVMediaLog(6, "Oops! Parent '%@' already contains child '%@'.", e_bsdName, child->bsdName());
}

void KVMedia::remChild(const std::shared_ptr<KVMedia>& child) {
  if (!child) return;
  std::shared_ptr<KVMedia> removed;  // released after the lock
  WriteLock guard = writeLock();
  if (state_.e_children) {
    KVMediaList& list = *state_.e_children;
    auto found = std::find_if(list.begin(), list.end(), [&](const auto& m) { return child->isEqual(m.get()); });
    if (found != list.end()) {
      // Moved out before the erase, so that a last reference is not dropped, and the medium
      // destroyed, under the lock.
      removed = std::move(*found);
      list.erase(found);
    }
  }
  guard.unlock();
  if (!removed) {
    KVMediaLog(6, "Oops! Parent '%@' does not contain child '%@'.", e_bsdName, child->bsdName());
    return;
  }
  // The notice carries the caller's object, which may be another one of the same name than the
  // object removed.
  announceChildChange(self(), KVMediaChildRemovedKey, child);
}

// Locks one medium at a time, so the chain is no snapshot: a parent changed during the climb may
// or may not be seen. A medium without a parent gives itself.
std::shared_ptr<KVMedia> KVMedia::progenitor() const {
  std::shared_ptr<KVMedia> media = self();
  while (std::shared_ptr<KVMedia> up = media->parent()) media = std::move(up);
  return media;
}

// Goes one level down; the children of children are not followed.
KVMediaList KVMedia::descendants() const {
  KVMediaList list = children().value_or(KVMediaList());
  if (std::optional<KVMediaSet> logical = logicalVolumes()) list.insert(list.end(), logical->begin(), logical->end());
  return list;
}

KVMediaList KVMedia::selfAndDescendants() const {
  KVMediaList list{self()};
  KVMediaList below = descendants();
  list.insert(list.end(), below.begin(), below.end());
  return list;
}

// Falls back from the stored set to the parent, and from there to the medium itself.
KVMediaSet KVMedia::physicalBackingStore() const {
  ReadLock guard = readLock();
  if (std::optional<KVMediaSet> stored = storedSet(state_.e_values, KVMediaBackingStoreKey)) return *stored;
  std::shared_ptr<KVMedia> up = state_.e_parent;
  guard.unlock();
  return KVMediaSet{up ? up : self()};
}

// The caller must have released its own lock: the test locks the media it looks at, and this
// medium may be among them.
KVMediaSet KVMedia::registeredLogicalVolumes(const std::function<bool(const std::shared_ptr<KVMedia>&)>& test) const {
  KVMediaSet found;
  std::shared_ptr<KVMediaProvider> registry = provider();
  if (!registry) return found;
  for (const std::shared_ptr<KVMedia>& media : registry->media())
    if (media->isLogicalVolume() && test(media)) found.insert(media);
  return found;
}

std::optional<KVMediaSet> KVMedia::logicalVolumes() const {
  ReadLock guard = readLock();
  const std::optional<std::string> container = storedString(state_.e_values, KVMediaAPFSRefContainerKey);
  const std::optional<std::string> groupUUID = storedString(state_.e_values, KVMediaCoreStorageGroupUUIDKey);
  // Taken under the same lock as the keys above, so all of them describe one moment.
  KVMediaSet selfAndChildren{self()};
  if (state_.e_children) selfAndChildren.insert(state_.e_children->begin(), state_.e_children->end());
  const bool coreStorageMember = (state_.e_attributeFlags & KVMediaAttributes::CoreStorageMember) != 0;
  guard.unlock();

  KVMediaSet volumes;
  if (container) {
    // An APFS physical store: the volumes are the children of the container that it backs.
    std::shared_ptr<KVMediaProvider> registry = provider();
    std::shared_ptr<KVMedia> found = registry ? registry->mediaWithBSDName(*container) : nullptr;
    // The name of the container is not enough: its backing store must list this medium or one of
    // its children. A reference left over from an earlier container thus yields no volumes.
    if (found && KVMediaSetsIntersect(found->physicalBackingStore(), selfAndChildren)) {
      KVMediaList containerChildren = found->children().value_or(KVMediaList());
      volumes.insert(containerChildren.begin(), containerChildren.end());
    }
  } else if (coreStorageMember) {
    volumes = registeredLogicalVolumes([&](const std::shared_ptr<KVMedia>& media) {
      std::optional<KVMediaStoreValue> uuid = media->valueForUndefinedKey(KVMediaCoreStorageGroupUUIDKey);
      const platform::Value* text = uuid ? std::get_if<platform::Value>(&*uuid) : nullptr;
      // A medium without a group UUID matches nothing, instead of matching volumes that lack one
      // too.
      return groupUUID && text && text->as_string() && *text->as_string() == *groupUUID;
    });
  } else {
    volumes = registeredLogicalVolumes([&](const std::shared_ptr<KVMedia>& media) {
      // A volume with no stored backing store counts its parent as such, so a logical volume
      // directly below this medium is found as well.
      return KVMediaSetsIntersect(media->physicalBackingStore(), selfAndChildren);
    });
  }
  // An empty result is given as nothing, so a caller that gets a set may count on a member.
  if (volumes.empty()) return std::nullopt;
  return volumes;
}

// Posts directly on the calling thread; whoever needs the main thread has to get there first, as
// announceChildChange does.
void KVMedia::postNotification(std::string_view name, std::optional<KVMediaUserInfo> userInfo) const {
  platform::runtime::Notification notification;
  notification.name = std::string(name);
  notification.object = platform::runtime::NotificationObject(self());
  if (userInfo) {
    notification.user_info = std::move(userInfo->values);
    notification.user_objects = std::move(userInfo->objects);
  }
  platform::runtime::NotificationCenter::default_center().post(std::move(notification));
}
