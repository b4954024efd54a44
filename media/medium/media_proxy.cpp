/*
 * Forwards identity, description and keyed values to a medium that can be replaced at run time.
 * The forwarding calls take a strong reference under the lock, then work unlocked, so a swap
 * midway cannot free the medium in use.
 */
#include "media/medium/media_proxy.h"

KVMediaProxy::KVMediaProxy(std::shared_ptr<KVMedia> proxiedObject) : _proxiedObject(std::move(proxiedObject)) {}

std::shared_ptr<KVMedia> KVMediaProxy::proxiedObject() const {
  std::lock_guard guard(lock_);
  return _proxiedObject;
}

void KVMediaProxy::setProxiedObject(std::shared_ptr<KVMedia> proxiedObject) {
  std::lock_guard guard(lock_);
  _proxiedObject.swap(proxiedObject);
  // The medium given up is released after the lock.
}

// Follows the current medium, so setProxiedObject can change it: don't swap while the proxy is a
// key in a hashed container.
size_t KVMediaProxy::hash() const {
  const std::shared_ptr<KVMedia> media = proxiedObject();
  return media ? media->hash() : 0;
}

bool KVMediaProxy::isEqual(const KVMedia* other) const {
  const std::shared_ptr<KVMedia> media = proxiedObject();
  return other != nullptr && media && other->isEqual(media.get());
}

bool KVMediaProxy::isEqual(const KVMediaProxy* other) const {
  // An empty proxy equals nothing, not even itself; below, a null medium makes the other overload
  // answer false.
  if (other == this) return proxiedObject() != nullptr;
  return other != nullptr && other->isEqual(proxiedObject().get());
}

std::string KVMediaProxy::description() const {
  const std::shared_ptr<KVMedia> media = proxiedObject();
  return media ? media->description() : "(null)";
}

std::optional<KVMediaStoreValue> KVMediaProxy::valueForKey(std::string_view key) const {
  const std::shared_ptr<KVMedia> media = proxiedObject();
  return media ? media->valueForUndefinedKey(key) : std::nullopt;
}

void KVMediaProxy::setValueForKey(std::optional<KVMediaStoreValue> value, std::string_view key) {
  // With no medium the value is silently dropped.
  if (const std::shared_ptr<KVMedia> media = proxiedObject()) media->setValueForUndefinedKey(std::move(value), key);
}
