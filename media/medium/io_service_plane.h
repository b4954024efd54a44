// The services of the device registry that media look up and walk: the service of a BSD name,
// the services directly below one, and the devices that a logical device is built on. The
// machine's registry answers through KVRegistryServicePlane; tests give planes of their own,
// which may hold services that this system's registry never makes.
//
// A service is a registry entry: it keeps its parents alive, so a walk upwards works after the
// device has gone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "media/medium/media_set.h"
#include "platform/iokit/registry.h"
#include "platform/iokit/registry_entry.h"
#include "platform/value.h"

using KVIOService = platform::iokit::Entry;

// The return codes of the registry walks: a walk that ran off the top of the plane has lost its
// device.
inline constexpr uint32_t KVIOReturnSuccess = 0;
inline constexpr uint32_t KVIOReturnNoDevice = 0xE00002C0;

class KVIOServicePlane {
 public:
  virtual ~KVIOServicePlane() = default;
  // The service of the medium with that BSD name; null when there is none.
  virtual KVIOService serviceForBSDName(std::string_view bsdName) const = 0;
  // The services directly below `service`, in order; empty for a null service.
  virtual std::vector<KVIOService> childrenOf(const KVIOService& service) const = 0;
  // The BSD names of the media a logical device (a RAID set, a mapped device) is built on; empty
  // for any other medium.
  virtual std::vector<std::string> backingStoreNames(std::string_view bsdName) const = 0;
};

// The plane of a device registry.
class KVRegistryServicePlane final : public KVIOServicePlane {
 public:
  explicit KVRegistryServicePlane(std::shared_ptr<const platform::iokit::Registry> registry)
      : registry_(std::move(registry)) {}
  KVIOService serviceForBSDName(std::string_view bsdName) const override;
  std::vector<KVIOService> childrenOf(const KVIOService& service) const override;
  std::vector<std::string> backingStoreNames(std::string_view bsdName) const override;

 private:
  std::shared_ptr<const platform::iokit::Registry> registry_;
};

// The plane of the machine's registry.
std::shared_ptr<const KVIOServicePlane> KVSystemIOServicePlane();

// The plane in which `media` finds its services: its provider's, else the machine's.
std::shared_ptr<const KVIOServicePlane> KVIOServicePlaneOf(const KVMedia& media);

// Called with a medium, a service and that service's properties; answers false to stop the walk.
using KVIOServiceVisitor =
    std::function<bool(const std::shared_ptr<KVMedia>& media, const KVIOService& service, const platform::Dictionary& properties)>;

// For each medium in order, the services below its own, depth first: a service of class
// `className` is visited and not descended into; a service of another class is descended into,
// unless it is a medium. A visit that answers false ends the whole walk.
void KVEnumerateServicesBelowMedia(const KVIOServicePlane& plane, const KVMediaList& media, std::string_view className,
                                   const KVIOServiceVisitor& visitor);

// The services above the medium's own, nearest first: each is visited, and its own parents only
// when the visit answers true.
void KVEnumerateParentsOfMedia(const std::shared_ptr<KVMedia>& media, const KVIOServiceVisitor& visitor);
