// How a medium reaches the registry that owns it. Every medium keeps its provider weakly: the
// registry holds the media, not the other way round. The registry of the process is
// KVMediaController; tests give media a provider of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "media/medium/io_service_plane.h"
#include "media/medium/media_set.h"
#include "platform/value.h"

// A disk as the disk service describes it: the options it keeps for the disk and whether anyone
// holds a claim on it.
struct KVDiskArbitrationDisk {
  std::string bsdName;
  uint32_t options = 0;
  bool claimed = false;
};

// The option of a disk that is to be hidden from users.
inline constexpr uint32_t kDADiskOptionPrivate = 0x100;

class KVMediaProvider {
 public:
  virtual ~KVMediaProvider() = default;
  // The registered medium with that BSD name; null when none.
  virtual std::shared_ptr<KVMedia> mediaWithBSDName(std::string_view bsdName) const = 0;
  // A snapshot of every registered medium, in no particular order.
  virtual KVMediaList media() const = 0;

  // The registry's services, through which media find their devices. The machine's unless the
  // provider has a plane of its own.
  virtual std::shared_ptr<const KVIOServicePlane> ioServicePlane() const { return KVSystemIOServicePlane(); }
  // Makes, registers and announces the medium of `service`, whose registry properties are
  // `properties`; null when it cannot be made. A medium asks for this when its parent is not yet
  // registered; a provider that registers nothing of its own answers null.
  virtual std::shared_ptr<KVMedia> createMediaWithIOService(const KVIOService& /*service*/,
                                                            const platform::Dictionary& /*properties*/) {
    return nullptr;
  }
  // The disk service's disk of that BSD name; nothing when the provider has no session with the
  // disk service, or the service knows no such disk.
  virtual std::optional<KVDiskArbitrationDisk> diskArbitrationDisk(std::string_view /*bsdName*/) const {
    return std::nullopt;
  }
};
