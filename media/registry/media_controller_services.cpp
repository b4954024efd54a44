/*
 * Turns I/O services into registered media and answers lookups about services and disks. A new
 * medium is built from its properties, completed from its service, inserted, and only then
 * announced.
 */
#include "media/registry/media_controller.h"
#include "media/medium/media_log.h"

std::shared_ptr<const KVIOServicePlane> KVMediaController::ioServicePlane() const {
  return environment_.ioServicePlane ? environment_.ioServicePlane : KVSystemIOServicePlane();
}

std::shared_ptr<KVMedia> KVMediaController::createMediaWithIOService(const KVIOService& service,
                                                                     const platform::Dictionary& properties) {
  const platform::Value* name = platform::find(properties, KVMediaBSDNameProperty);
  // A missing name, a value that is not a string and an empty string all end here, before any
  // medium is made.
  if (!name || !name->as_string() || name->as_string()->empty()) {
    KVPostMediaNotification(KVMediaNotificationCreationFailed,
                            std::make_shared<std::string>(name ? name->string_or("") : std::string()));
    return nullptr;
  }
  std::shared_ptr<KVMedia> media = KVMedia::initWithIORegProperties(properties, weak_from_this());
  media->updateProperties(properties);
  // A medium that cannot read its service is dropped before insertion, with a log line but no
  // notice.
  if (!media->updateAttributesFromIOService(service)) {
    KVMediaLog(6, "Media %@ creation aborted", media);
    return nullptr;
  }
  // Inserted before the notice goes out, so observers find the medium already registered.
  insertMedia(media);
  KVMediaLog(6, "Media %@ created with parent %@", media, media->parent());
  KVPostMediaNotification(KVMediaNotificationAppeared, media);
  return media;
}

// Empty without a session or when the disk is unknown.
std::optional<KVDiskArbitrationDisk> KVMediaController::diskArbitrationDisk(std::string_view bsdName) const {
  if (!hasDiskArbSession()) return std::nullopt;
  const std::string name(bsdName);
  if (!diskOperations().has_disk(name)) return std::nullopt;
  // Linux keeps no mark that hides a disk from users: only claims are known.
  return KVDiskArbitrationDisk{name, 0, claimTable().holder(name).has_value()};
}

void KVMediaController::enumerateMedia(const std::optional<KVMediaList>& media, std::string_view className,
                                       const KVIOServiceVisitor& block) const {
  // No list means every medium of the registry; a given list is used as it stands, even when
  // empty.
  KVEnumerateServicesBelowMedia(*ioServicePlane(), media ? *media : this->media(), className, block);
}

void KVMediaController::enumerateParentsOfMedia(const std::shared_ptr<KVMedia>& media,
                                                const KVIOServiceVisitor& block) const {
  KVEnumerateParentsOfMedia(media, block);
}
