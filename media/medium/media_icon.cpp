#include "media/medium/media_icon.h"

#include <map>
#include <mutex>

#include "foundation/shared_timed_mutex.h"
#include "media/medium/media.h"
#include "media/medium/media_attributes.h"
#include "media/medium/media_log.h"

namespace {

// Images by icon key, shared by every medium. Taken inside a medium's lock, never around one.
struct IconCache {
  korvane::shared_timed_mutex lock;
  std::map<std::string, std::shared_ptr<KVMediaImage>, std::less<>> images;
};

// Never destroyed, like the loader: media of the framework's threads, which run until the
// process ends, load their icons here.
IconCache& iconCache() {
  static IconCache* cache = new IconCache;
  return *cache;
}

std::mutex loaderLock;
std::shared_ptr<KVMediaIconLoader>& installedLoader = *new std::shared_ptr<KVMediaIconLoader>;

// The text under `key` of an icon description.
std::optional<std::string> descriptionText(const std::optional<platform::Dictionary>& description, std::string_view key) {
  if (!description) return std::nullopt;
  const platform::Value* value = platform::find(*description, key);
  if (!value || !value->as_string()) return std::nullopt;
  return *value->as_string();
}

}  // namespace

void KVMediaSetIconLoaderForTesting(std::shared_ptr<KVMediaIconLoader> loader) {
  std::lock_guard guard(loaderLock);
  installedLoader = std::move(loader);
}

std::shared_ptr<KVMediaIconLoader> KVMediaIconLoaderInUse() {
  std::lock_guard guard(loaderLock);
  return installedLoader;
}

void KVMediaIconCacheResetForTesting() {
  IconCache& cache = iconCache();
  std::unique_lock guard(cache.lock);
  cache.images.clear();
}

std::string KVMediaIconKey(const std::string& bundleIdentifier, const std::string& resourceFile) {
  return bundleIdentifier + "." + resourceFile.substr(resourceFile.rfind('/') + 1);
}

std::shared_ptr<KVMediaImage> KVMedia::icon() {
  const std::shared_ptr<KVMediaIconLoader> loader = KVMediaIconLoaderInUse();
  if (!loader) return nullptr;
  IconCache& cache = iconCache();
  {
    ReadLock guard = readLock();
    if (state_.e_icon) return state_.e_icon;
  }

  WriteLock guard = writeLock();
  if (std::shared_ptr<KVMedia> up = state_.e_parent) {
    // The one place that holds two media locks: child, then parent.
    state_.e_icon = up->icon();
    if (state_.e_icon) return state_.e_icon;
  }
  if (state_.e_attributeFlags & KVMediaAttributes::IconLookupFailed) return nullptr;

  const std::optional<std::string> bundle = descriptionText(state_.e_iconDesc, "CFBundleIdentifier");
  const std::optional<std::string> resource = descriptionText(state_.e_iconDesc, "IOBundleResourceFile");
  if (!bundle || !resource) {
    guard.unlock();
    // Not marked as failed: the description may still come, and the next call looks again.
    KVMediaLog(6, "Could not find icon path for %@.", e_bsdName);
    return nullptr;
  }
  const std::string key = KVMediaIconKey(*bundle, *resource);
  {
    std::shared_lock cacheGuard(cache.lock);
    auto cached = cache.images.find(key);
    state_.e_icon = cached != cache.images.end() ? cached->second : nullptr;
    if (state_.e_icon) return state_.e_icon;
  }
  guard.unlock();

  // Loading is slow and takes no lock: two threads may load the same image, the first to come
  // back fills the cache and the other takes the cached one.
  std::shared_ptr<KVMediaImage> image = loader->loadIcon(*bundle, *resource);

  guard.lock();
  if (!image) {
    state_.e_attributeFlags |= KVMediaAttributes::IconLookupFailed;
  } else if (!state_.e_icon) {
    std::unique_lock cacheGuard(cache.lock);
    auto cached = cache.images.find(key);
    if (cached != cache.images.end()) {
      state_.e_icon = cached->second;
    } else {
      image->name = key;
      state_.e_icon = image;
      cache.images.emplace(key, image);
    }
  }
  return state_.e_icon;
}
