#include "media/medium/io_service_plane.h"

#include "media/medium/media.h"

namespace {

// Deeper than any chain of services below a medium; a plane that loops cannot make the walk run
// on.
constexpr int maxDepthBelowMedia = 32;

// Visits the services below `service`; false once a visit asked to stop.
bool visitBelow(const KVIOServicePlane& plane, const std::shared_ptr<KVMedia>& media, const KVIOService& service,
                std::string_view className, const KVIOServiceVisitor& visitor, int depth) {
  if (depth >= maxDepthBelowMedia) return true;
  for (const KVIOService& child : plane.childrenOf(service)) {
    if (!child) continue;
    if (child->conforms_to(className)) {
      if (!visitor(media, child, child->properties())) return false;
    } else if (!child->conforms_to(platform::iokit::class_media)) {
      if (!visitBelow(plane, media, child, className, visitor, depth + 1)) return false;
    }
  }
  return true;
}

}  // namespace

KVIOService KVRegistryServicePlane::serviceForBSDName(std::string_view bsdName) const {
  if (bsdName.empty()) return nullptr;
  return registry_->media_entry(std::string(bsdName));
}

std::vector<KVIOService> KVRegistryServicePlane::childrenOf(const KVIOService& service) const {
  return registry_->child_entries(service);
}

std::vector<std::string> KVRegistryServicePlane::backingStoreNames(std::string_view bsdName) const {
  return registry_->backing_store(std::string(bsdName));
}

std::shared_ptr<const KVIOServicePlane> KVSystemIOServicePlane() {
  // The machine's registry lives as long as the process; the plane only refers to it. Never
  // destroyed: the framework's threads look services up until the process ends.
  static const auto* plane = new std::shared_ptr<const KVIOServicePlane>(std::make_shared<const KVRegistryServicePlane>(
      std::shared_ptr<const platform::iokit::Registry>(&platform::iokit::Registry::system(), [](auto*) {})));
  return *plane;
}

std::shared_ptr<const KVIOServicePlane> KVIOServicePlaneOf(const KVMedia& media) {
  std::shared_ptr<KVMediaProvider> provider = media.provider();
  std::shared_ptr<const KVIOServicePlane> plane = provider ? provider->ioServicePlane() : nullptr;
  return plane ? plane : KVSystemIOServicePlane();
}

void KVEnumerateServicesBelowMedia(const KVIOServicePlane& plane, const KVMediaList& media, std::string_view className,
                                   const KVIOServiceVisitor& visitor) {
  for (const std::shared_ptr<KVMedia>& medium : media) {
    if (!medium) continue;
    const KVIOService service = medium->copyIOService();
    if (service && !visitBelow(plane, medium, service, className, visitor, 0)) return;
  }
}

void KVEnumerateParentsOfMedia(const std::shared_ptr<KVMedia>& media, const KVIOServiceVisitor& visitor) {
  if (!media) return;
  const KVIOService service = media->copyIOService();
  for (KVIOService up = service ? service->parent() : nullptr; up; up = up->parent())
    if (!visitor(media, up, up->properties())) return;
}
