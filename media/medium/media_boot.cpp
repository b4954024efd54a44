// Questions asked of the class rather than of one medium: which medium holds a file, which one
// the firmware starts from, which one the running system booted from, and the placeholder that
// stands for a disk image yet to be made.
#include <mutex>

#include "media/extensions/localized_string.h"
#include "media/medium/media.h"
#include "media/medium/media_attributes.h"
#include "media/medium/media_services.h"
#include "media/medium/nvram_boot_device.h"
#include "platform/sys/mount_point.h"

using namespace KVMediaAttributes;

namespace {

constexpr const char* placeholderName = "newDiskImagePlaceholder";
constexpr const char* placeholderUUID = "5B300A61-6162-42C6-B19D-D23BEDA65B57";
constexpr uint32_t diskImageBus = 0x2000;

// The folder of a path: what the path would be in once it exists.
std::string folderOf(const std::string& path) {
  const size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  const size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The medium mounted at "/", unless it is a logical volume: a logical volume spans disks, so it
// says nothing about which disk starts the machine.
std::shared_ptr<KVMedia> physicalRootMedia(const KVMediaServices& services) {
  std::shared_ptr<KVMedia> root = services.mediaMountedAtPath("/");
  return root && !root->isLogicalVolume() ? root : nullptr;
}

// The registered medium whose registry "UUID" (its partition or disk GUID) is `guid`.
std::shared_ptr<KVMedia> mediaWithRegistryUUID(const KVMediaServices& services, const std::string& guid) {
  for (const std::shared_ptr<KVMedia>& media : services.media()) {
    const KVIOService service = media->copyIOService();
    if (service && service->property("UUID").string_or("") == guid) return media;
  }
  return nullptr;
}

std::mutex placeholderLock;
std::shared_ptr<KVMedia> placeholder;

}  // namespace

std::shared_ptr<KVMedia> KVMedia::mediaForURL(const platform::cf::URL& url) {
  const std::shared_ptr<KVMediaServices> services = KVMediaProcessServices();
  if (!services) return nullptr;
  const std::string& path = url.path_bytes();
  std::error_code ec;
  std::string volume = platform::sys::mount_point_of(path.c_str(), ec, services->mountinfo().c_str());
  if (ec) volume = platform::sys::mount_point_of(folderOf(path).c_str(), ec, services->mountinfo().c_str());
  if (ec || volume.empty()) return nullptr;
  return services->mediaMountedAtPath(volume);
}

std::shared_ptr<KVMedia> KVMedia::nvramBootMedia() {
  const std::shared_ptr<KVMediaServices> services = KVMediaProcessServices();
  if (!services) return nullptr;
  const KV::NvramBootDevice device = KV::nvram_boot_device(services->efivarfsRoot());
  switch (device.outcome) {
    case KV::NvramBootDevice::Outcome::no_service:
    case KV::NvramBootDevice::Outcome::unreadable:
      return nullptr;
    case KV::NvramBootDevice::Outcome::partition:
      if (std::shared_ptr<KVMedia> media = mediaWithRegistryUUID(*services, device.partition_guid)) return media;
      KV::log_boot_media_fallback(KV::BootDeviceProblem::no_medium);
      break;
    case KV::NvramBootDevice::Outcome::fallback:
      break;
  }
  return physicalRootMedia(*services);
}

std::shared_ptr<KVMedia> KVMedia::possbileBootMediaForRootMedia() {
  const std::shared_ptr<KVMediaServices> services = KVMediaProcessServices();
  return services ? services->possbileBootMediaForRootMedia() : nullptr;
}

std::shared_ptr<KVMedia> KVMedia::newDiskImagePlaceholderMedia() {
  // The registry first: its set-up may wait for the main thread, which must not find the
  // placeholder's lock held by a caller that waits.
  const std::shared_ptr<KVMediaServices> services = KVMediaProcessServices();
  std::lock_guard guard(placeholderLock);
  if (placeholder) return placeholder;
  if (!services) return nullptr;
  std::shared_ptr<KVMedia> media = initWithDeviceName(placeholderName, services);
  // Not yet shared with any other thread, but the lock costs nothing here.
  WriteLock write = media->writeLock();
  State& s = media->state_;
  s.e_smartStatus = -2;
  s.e_fsType = KVMediaFSType::Unknown;
  s.e_devBlockSize = 512;
  s.e_iconDesc = platform::Dictionary{{"CFBundleIdentifier", platform::Value("com.apple.iokit.IOStorageFamily")},
                                      {"IOBundleResourceFile", platform::Value("Removable.icns")}};
  media->e_ioTransport.store(diskImageBus | KVMediaTransport::Virtual, std::memory_order_relaxed);
  // Writable, never probed (there is nothing to read yet) and without content information.
  s.e_attributeFlags = MediaWritable | ProbeBarred | NoContentInformation;
  s.e_uuid = placeholderUUID;
  s.e_values[std::string(KVMediaProbedNameKey)] = platform::Value(KVMediaLocalizedString("New Disk Image"));
  write.unlock();
  placeholder = std::move(media);
  return placeholder;
}
