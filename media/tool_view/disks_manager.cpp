/*
 * Turns the live registry into plain disk records and passes news of media to observers. A listing
 * takes the disk manager lock, makes the manager on first use, waits for the mount state, rebuilds
 * the list and returns a copy. The first use runs the run loop until discovery is over or its time
 * is up. Later arrivals are gathered into one call, while a departure is matched against the last
 * list built. The list has its own mutex, taken inside the disk manager lock during a listing.
 */
#include "media/tool_view/disks_manager.h"

#include <array>
#include <utility>

#include "media/medium/media_attributes.h"
#include "media/medium/media_log.h"
#include "media/extensions/string_extensions.h"
#include "media/tool_view/unmount_all_controller.h"
#include "platform/device_names.h"
#include "platform/runtime/run_loop.h"

namespace {

namespace rt = platform::runtime;

std::shared_ptr<KVDisksManagerOSX> sharedManager;  // made and read under the disk manager lock

std::string lastComponent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

namespace KV {

// Compares the whole value, not single bits: 0x400 gives FireWire, but 0xC00, which joins the USB
// and FireWire bits, matches no entry and gives the fallback.
int32_t busCodeForTransportBus(uint32_t transportBus, int32_t fallback) {
  static constexpr std::array<std::pair<uint32_t, int32_t>, 12> codes = {{
      {0x800, DiskBus::USB},
      {0x400, DiskBus::FireWire},
      {0x4000, DiskBus::SATA},
      {0x100, DiskBus::ATA},
      {0x1000, DiskBus::SCSI},
      {0x200, DiskBus::ATAPI},
      {0x40000, DiskBus::SD},
      {0x2000, DiskBus::Virtual},
      {0x20000, DiskBus::Thunderbolt},
      {0x100000, DiskBus::PCI},
      {0x80000, DiskBus::RAM},
      {0x200000, DiskBus::PCIExpress},
  }};
  for (const auto& [bus, code] : codes)
    if (transportBus == bus) return code;
  return fallback;
}

// The list holds plain pointers and owns none of them, so an observer must be taken out before it
// is destroyed.
std::vector<DiskObserver*>& disk_observers() {
  static std::vector<DiskObserver*> observers;
  return observers;
}

// The mount state comes first because updateDisks copies it into the records. A timeout only logs
// a warning, and the list is still rebuilt from what the registry knows.
std::vector<Disk> get_disks() {
  std::lock_guard guard(disk_manager_lock);
  std::shared_ptr<KVDisksManagerOSX> manager = KVDisksManagerOSX::shared();
  // A volume that another program mounted a moment ago must show as mounted.
  if (!manager->synchronizeMountState())
    KV::log::write(2, "%s: the mount state of the disks may be out of date", "KV::get_disks");
  manager->updateDisks();
  return manager->disks();
}

}  // namespace KV

// Starts from a blank record, so nothing of an earlier medium stays in it. The preferred name
// wins; without one, a partition takes its registry name, while a root medium leaves the name
// empty and fills in vendor and model.
void diskFromMedia_(KV::Disk& disk, const std::shared_ptr<KVMedia>& media) {
  disk = KV::Disk{};
  const std::optional<std::string> preferred = media->preferredName();
  if (preferred && !preferred->empty()) {
    disk.name = *preferred;
  } else if (media->parent()) {
    disk.name = media->ioRegistryName().value_or("");
  } else {
    disk.vendor = KV::string_by_trimming_whitespace(media->vendorName().value_or(""));
    disk.model = KV::string_by_trimming_whitespace(media->modelName().value_or(""));
  }
  // This path is the record's only link back to its medium: with an empty one, mediaForDisk finds
  // nothing and unmount answers false.
  disk.devicePath = media->rawDevicePath().value_or("");
  disk.size = media->deviceSize();
  disk.sectorSize = media->devBlockSize();
  disk.readOnly = !media->isWritable();
  disk.removable = media->isRemovable();
  disk.ejectable = media->isEjectable();

  const bool isVirtual = media->transportType() == KVMediaTransport::Virtual;
  if (isVirtual) {
    if (const std::optional<std::string> image = media->virtualLocation()) {
      // A location of /images/backup.img names the disk backup.img and clears vendor and model.
      // One that ends in a slash leaves an empty component, and the name chosen above stays.
      const std::string name = KV::string_by_trimming_whitespace(lastComponent(*image));
      if (!name.empty()) {
        disk.name = name;
        disk.vendor.clear();
        disk.model.clear();
      }
      // The icon of the image's file type would come from the workspace, which this system
      // lacks: the medium's own icon stands in.
    }
  }
  // A virtual medium whose bits are not in the table still counts as Virtual; others become
  // Unknown.
  disk.bus = KV::busCodeForTransportBus(media->transportBus(), isVirtual ? KV::DiskBus::Virtual : KV::DiskBus::Unknown);

  if (std::shared_ptr<KVMediaImage> icon = media->icon()) {
    disk.icon.image = KV::copyIconImage(icon);
    disk.icon.image16 = KV::copyIconImage(icon);
  }
  disk.mounted = media->isMounted();
  disk.mountPoint = media->mountPoint().value_or("");
  if (std::optional<KVMediaStoreValue> serial = media->valueForUndefinedKey(KVMediaSerialNumberKey)) {
    if (const platform::Value* value = std::get_if<platform::Value>(&*serial)) disk.serialNumber = value->string_or("");
  }
}

std::shared_ptr<KVDisksManagerOSX> KVDisksManagerOSX::shared() {
  // The pointer is set before init, which runs the run loop: a handler that calls shared()
  // meanwhile gets this manager instead of making a second.
  if (!sharedManager) {
    sharedManager = std::make_shared<KVDisksManagerOSX>(Passkey{});
    sharedManager->init();
  }
  return sharedManager;
}

void KVDisksManagerOSX::resetForTesting() {
  std::lock_guard guard(KV::disk_manager_lock);
  if (sharedManager) {
    // The observers captured a bare pointer to the manager, so they must go before it is released.
    rt::NotificationCenter::default_center().remove_observers(sharedManager.get());
    rt::RunLoop::main()->cancel_delayed(sharedManager.get());
  }
  sharedManager.reset();
}

KVDisksManagerOSX::KVDisksManagerOSX(Passkey) {}

void KVDisksManagerOSX::init() {
  haveInitialMedia_ = false;
  rt::NotificationCenter& center = rt::NotificationCenter::default_center();
  // The manager lives for the rest of the process; its observers with it.
  center.add_observer(std::string(KVMediaNotificationAppeared), nullptr,
                      [this](const rt::Notification& n) { mediaNotification(n); }, this);
  // The media present at start are registered once the registry says its discovery is over; a
  // pause in their arrival is no sign of that.
  center.add_observer(std::string(KVMediaNotificationInitialDiscoveryCompleted), nullptr,
                      [this](const rt::Notification&) { initialMediaAppearedFinished(); }, this);
  // The registry is started after both observers are in place, so that a notice posted during its
  // start is not missed.
  mediaController_ = KVMediaController::mediaController();
  if (!mediaController_) KVLogError("%s: Cannot watch the machine's disks; no disk is listed", "KVDisksManagerOSX");

  std::shared_ptr<rt::RunLoop> loop = rt::RunLoop::current();
  const platform::Clock::time_point cap = platform::deadline_after(platform::from_seconds(initialMediaSeconds));
  // Asks the registry as well as the flag, since the registry marks discovery complete before its
  // notice reaches this thread.
  auto discovered = [this] {
    if (mediaController_ && mediaController_->initialDiscoveryCompleted()) haveInitialMedia_ = true;
    return haveInitialMedia_.load();
  };
  while (!discovered()) {
    const platform::Clock::time_point slice = platform::deadline_after(platform::from_seconds(initialSliceSeconds));
    loop->run_until(std::min(slice, cap), discovered);
    // Setting the flag at the cap ends the loop and lets mediaNotification act on media that
    // arrive later.
    if (platform::Clock::now() >= cap) haveInitialMedia_ = true;
  }
  updateDisks();
  // Added only after the first list is built, so that mediaDisappeared has records to search.
  center.add_observer(std::string(KVMediaNotificationDisappeared), nullptr,
                      [this](const rt::Notification& n) { mediaDisappeared(n); }, this);
}

bool KVDisksManagerOSX::synchronizeMountState() {
  return !mediaController_ || mediaController_->synchronizeMountState(platform::from_seconds(mountStateSeconds));
}

void KVDisksManagerOSX::updateDisks() {
  std::lock_guard guard(lock_);
  // Cleared before the registry is checked, so a missing registry gives an empty list.
  disks_.clear();
  if (!mediaController_) return;
  for (const std::shared_ptr<KVMedia>& root : mediaController_->rootMedia()) {
    KV::Disk disk;
    diskFromMedia_(disk, root);
    // Goes one level down only: children of a child get no record.
    for (const std::shared_ptr<KVMedia>& child : root->children().value_or(KVMediaList{})) {
      disk.children.emplace_back();
      diskFromMedia_(disk.children.back(), child);
    }
    disks_.push_back(std::move(disk));
  }
}

std::vector<KV::Disk> KVDisksManagerOSX::disks() const {
  std::lock_guard guard(lock_);
  return disks_;
}

bool KVDisksManagerOSX::unmount(const KV::Disk* disk) {
  std::shared_ptr<KVMedia> media = mediaForDisk(disk);
  if (!media) return false;
  if (media->isWholeDisk()) return KVUnmountAllController::unmountAllWithMedia(media);
  return mediaController_->unmount(media, false, false) == 0;
}

std::shared_ptr<KVMedia> KVDisksManagerOSX::mediaForDisk(const KV::Disk* disk) const {
  if (!disk || disk->devicePath.empty() || !mediaController_) return nullptr;
  // The medium is looked up afresh by device name, so a record whose device has left the registry
  // gives null.
  const std::string name = platform::device_name_of_raw_path(disk->devicePath);
  return name.empty() ? nullptr : mediaController_->mediaWithBSDName(name);
}

KV::Disk KVDisksManagerOSX::existingDiskForMedia(const std::shared_ptr<KVMedia>& media) const {
  const uint64_t size = media->size();
  const std::string path = media->rawDevicePath().value_or("");
  std::lock_guard guard(lock_);
  // Searches the list as last built, because a medium is already out of the registry when its
  // disappearance is announced.
  for (const KV::Disk& disk : disks_)
    if (disk.size == size && disk.devicePath == path) return disk;
  return KV::Disk{};
}

void KVDisksManagerOSX::mediaNotification(const rt::Notification&) {
  if (!haveInitialMedia_) return;
  std::shared_ptr<rt::RunLoop> loop = rt::RunLoop::current();
  // Each arrival restarts the wait: media at 0, 0.1 and 0.2 seconds lead to one call at about
  // 0.45. Arrivals before the initial media are complete are ignored, as the first list takes them
  // in.
  loop->cancel_delayed(this, "mediaAppeared");
  std::weak_ptr<KVDisksManagerOSX> weak = weak_from_this();
  loop->perform_after(platform::from_seconds(appearedQuietSeconds), [weak] {
    if (std::shared_ptr<KVDisksManagerOSX> self = weak.lock()) self->mediaAppeared();
  }, this, "mediaAppeared");
}

void KVDisksManagerOSX::initialMediaAppearedFinished() { haveInitialMedia_ = true; }

// One call can stand for several media, so the record is left blank.
void KVDisksManagerOSX::mediaAppeared() { notifyObservers(true, KV::Disk{}); }

void KVDisksManagerOSX::mediaDisappeared(const rt::Notification& notification) {
  std::shared_ptr<KVMedia> media = notification.object.get<KVMedia>();
  notifyObservers(false, media ? existingDiskForMedia(media) : KV::Disk{});
}

void KVDisksManagerOSX::notifyObservers(bool appeared, const KV::Disk& disk) {
  // Every holder of the lock runs on the main thread, as this does: a lock that cannot be had is
  // held further up this thread's own stack (a whole-disk unmount running the run loop), and
  // waiting for it would never end.
  std::unique_lock guard(KV::disk_manager_lock, std::try_to_lock);
  // The observers are called whether or not the lock was taken here; the guard releases it only if
  // it was.
  for (KV::DiskObserver* observer : KV::disk_observers()) {
    if (appeared) {
      observer->diskAppeared(disk);
    } else {
      observer->diskDisappeared(disk);
    }
  }
}
