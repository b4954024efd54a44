// How a medium reaches the registry that owns it. Every medium keeps its provider weakly: the
// registry holds the media, not the other way round. The registry of the process is
// KVMediaController; tests give media a provider of their own.
#pragma once

#include <memory>
#include <string_view>

#include "media/media_set.h"

class KVMediaProvider {
 public:
  virtual ~KVMediaProvider() = default;
  // The registered medium with that BSD name; null when none.
  virtual std::shared_ptr<KVMedia> mediaWithBSDName(std::string_view bsdName) const = 0;
  // A snapshot of every registered medium, in no particular order.
  virtual KVMediaList media() const = 0;
};

// Asked before a volume is mounted; nothing in this system sets one.
class KVMediaControllerDelegate {
 public:
  virtual ~KVMediaControllerDelegate() = default;
  // Whether the medium may be mounted.
  virtual bool allowMediaToMount(const std::shared_ptr<KVMedia>& media) = 0;
};
