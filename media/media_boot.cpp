// Questions asked of the class rather than of one medium: which medium holds a file, which one
// the firmware starts from, which one the running system booted from, and the placeholder that
// stands for a disk image yet to be made.
#include <mutex>

#include "media/localized_string.h"
#include "media/media.h"
#include "media/media_attributes.h"
#include "media/media_controller.h"
#include "media/nvram_boot_device.h"
#include "platform/dispatch/queue.h"
#include "platform/sys/mount_point.h"

using namespace KVMediaAttributes;

namespace {

constexpr const char* placeholderName = "newDiskImagePlaceholder";
constexpr const char* placeholderUUID = "5B300A61-6162-42C6-B19D-D23BEDA65B57";
constexpr uint32_t diskImageBus = 0x2000;
// How long after the initial discovery the boot medium is worked out: the notices of that
// discovery reach the main thread first.
constexpr double bootMediaDelaySeconds = 0.15;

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
std::shared_ptr<KVMedia> physicalRootMedia(const KVMediaController& controller) {
  std::shared_ptr<KVMedia> root = controller.mediaMountedAtPath("/");
  return root && !root->isLogicalVolume() ? root : nullptr;
}

// The registered medium whose registry "UUID" (its partition or disk GUID) is `guid`.
std::shared_ptr<KVMedia> mediaWithRegistryUUID(const KVMediaController& controller, const std::string& guid) {
  for (const std::shared_ptr<KVMedia>& media : controller.media()) {
    const KVIOService service = media->copyIOService();
    if (service && service->property("UUID").string_or("") == guid) return media;
  }
  return nullptr;
}

std::mutex placeholderLock;
std::shared_ptr<KVMedia> placeholder;

}  // namespace

std::shared_ptr<KVMedia> KVMedia::mediaForURL(const platform::cf::URL& url) {
  const std::shared_ptr<KVMediaController> controller = KVMediaController::mediaController();
  if (!controller) return nullptr;
  const std::string& path = url.path_bytes();
  std::error_code ec;
  std::string volume = platform::sys::mount_point_of(path.c_str(), ec, controller->mountinfo().c_str());
  if (ec) volume = platform::sys::mount_point_of(folderOf(path).c_str(), ec, controller->mountinfo().c_str());
  if (ec || volume.empty()) return nullptr;
  return controller->mediaMountedAtPath(volume);
}

std::shared_ptr<KVMedia> KVMedia::nvramBootMedia() {
  const std::shared_ptr<KVMediaController> controller = KVMediaController::mediaController();
  if (!controller) return nullptr;
  const KV::NvramBootDevice device = KV::nvram_boot_device(controller->efivarfsRoot());
  switch (device.outcome) {
    case KV::NvramBootDevice::Outcome::no_service:
    case KV::NvramBootDevice::Outcome::unreadable:
      return nullptr;
    case KV::NvramBootDevice::Outcome::partition:
      if (std::shared_ptr<KVMedia> media = mediaWithRegistryUUID(*controller, device.partition_guid)) return media;
      KV::log_boot_media_fallback(KV::BootDeviceProblem::no_medium);
      break;
    case KV::NvramBootDevice::Outcome::fallback:
      break;
  }
  return physicalRootMedia(*controller);
}

std::shared_ptr<KVMedia> KVMedia::possbileBootMediaForRootMedia() {
  const std::shared_ptr<KVMediaController> controller = KVMediaController::mediaController();
  return controller ? controller->possbileBootMediaForRootMedia() : nullptr;
}

std::shared_ptr<KVMedia> KVMediaController::possbileBootMediaForRootMedia() {
  bootMediaOnce_.call([this] {
    const std::shared_ptr<KVMedia> root = mediaMountedAtPath("/");
    if (!root) return;
    if (!root->isLogicalVolume()) {
      bootMedia_ = root;
      return;
    }
    // A logical root: the firmware's choice counts only when it is a boot helper partition on a
    // disk that the root volume is built on.
    const std::shared_ptr<KVMedia> nvram = KVMedia::nvramBootMedia();
    if (!nvram || !nvram->isAppleBoot()) return;
    const std::shared_ptr<KVMedia> disk = nvram->progenitor();
    for (const std::shared_ptr<KVMedia>& store : root->physicalBackingStore()) {
      if (store->progenitor() == disk) {
        bootMedia_ = nvram;
        return;
      }
    }
  });
  return bootMedia_;
}

void KVMediaController::watchInitialDiscoveryForBootMedia() {
  platform::runtime::NotificationCenter& center = platform::runtime::NotificationCenter::default_center();
  const std::weak_ptr<KVMediaController> weak = weak_from_this();
  bootMediaObserver_ = center.add_observer(
      std::string(KVMediaNotificationInitialDiscoveryCompleted), nullptr,
      [weak](const platform::runtime::Notification&) {
        const std::shared_ptr<KVMediaController> self = weak.lock();
        if (!self) return;
        platform::runtime::NotificationCenter::default_center().remove_observer(self->bootMediaObserver_.exchange(0));
        platform::dispatch::main_queue()->after(platform::from_seconds(bootMediaDelaySeconds), [weak] {
          if (const std::shared_ptr<KVMediaController> controller = weak.lock())
            controller->possbileBootMediaForRootMedia();
        });
      },
      this);
}

std::shared_ptr<KVMedia> KVMedia::newDiskImagePlaceholderMedia() {
  // The controller first: its set-up may wait for the main thread, which must not find the
  // placeholder's lock held by a caller that waits.
  const std::shared_ptr<KVMediaController> controller = KVMediaController::mediaController();
  std::lock_guard guard(placeholderLock);
  if (placeholder) return placeholder;
  if (!controller) return nullptr;
  std::shared_ptr<KVMedia> media = initWithDeviceName(placeholderName, controller);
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
