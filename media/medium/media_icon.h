// Icons of media. A medium's icon is inherited from its parent or loaded from the bundle and
// resource file that its icon description names, through one process-wide cache, so that media
// whose descriptions agree share one image.
//
// This system has no image class: the tool installs no icon loader, and without one every icon
// question answers "no image". Tests install a loader to exercise the lookup.
#pragma once

#include <memory>
#include <string>

// An icon image. Only its name (the cache key it was filed under) is part of this system.
struct KVMediaImage {
  std::string name;
};

// Finds and loads icon images: stands for the platform's image class together with the bundles
// that hold icon files.
class KVMediaIconLoader {
 public:
  virtual ~KVMediaIconLoader() = default;
  // The image of the resource file in the bundle with that identifier; null when the bundle,
  // the resource or the image is missing. Called without any lock held.
  virtual std::shared_ptr<KVMediaImage> loadIcon(const std::string& bundleIdentifier,
                                                 const std::string& resourceFile) = 0;
  // The icon that the file manager shows for the folder at `path` (for a volume's root, its
  // custom icon when it has one); null when there is none. Called without any lock held.
  virtual std::shared_ptr<KVMediaImage> effectiveIcon(const std::string& /*path*/) { return nullptr; }
};

// The installed loader (null: no image class, as in the tool). Tests install one before they
// ask for icons, and empty the cache with KVMediaIconCacheResetForTesting.
void KVMediaSetIconLoaderForTesting(std::shared_ptr<KVMediaIconLoader> loader);
std::shared_ptr<KVMediaIconLoader> KVMediaIconLoaderInUse();
void KVMediaIconCacheResetForTesting();

// The cache key of an icon: the bundle identifier, a dot and the last path component of the
// resource file.
std::string KVMediaIconKey(const std::string& bundleIdentifier, const std::string& resourceFile);
