// The registry's side of the disk-event monitor: the work items that the monitor thread queues,
// and what each does to the registry on the serial queue.
#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "foundation/scope_trace.h"
#include "media/registry/media_controller.h"
#include "media/medium/media_log.h"
#include "platform/dispatch/semaphore.h"
#include "platform/filesystem_kind.h"
#include "platform/diskarb/volume_description.h"
#include "platform/iokit/system_disk.h"
#include "platform/sys/device_mounts.h"
#include "platform/sys/fuse_connection.h"
#include "platform/sys/mounted_device.h"
#include "platform/sys/mounted_file_system.h"
#include "platform/sys/volume_read.h"
#include "platform/volumes/mount_record.h"

namespace {

// How long probing waits after a batch refreshed media that were known already: the refresh of a
// medium usually comes in a burst of events.
constexpr double probeDelayAfterRefresh = 0.5;

std::string bsdNameOf(const platform::Dictionary& properties) {
  const platform::Value* name = platform::find(properties, KVMediaBSDNameProperty);
  return name ? name->string_or("") : std::string();
}

}  // namespace

bool KVMediaController::singleUserBoot() {
  // The original platform keeps a kernel value for single-user mode. Linux has none: a system
  // started to its rescue target still has its device events and mounts, so the disk service
  // counts as there.
  KVMediaLog(5, "sysctl:singleuser failed with %d", ENOENT);
  return false;
}

std::shared_ptr<platform::dispatch::Queue> KVMediaController::diskEventProcessor() {
  std::call_once(diskEventProcessorMade_,
                 [this] { diskEventProcessor_ = platform::dispatch::create_serial_queue("kv.dm.diskeventprocessor"); });
  return diskEventProcessor_;
}

void KVMediaController::queueMediaBatch(std::vector<platform::Dictionary> batch) {
  diskEventProcessor()->async([self = shared_from_this(), batch = std::move(batch)] { self->updateMedia(batch); });
}

void KVMediaController::queueRemovalBatch(std::vector<platform::Dictionary> batch) {
  diskEventProcessor()->async([self = shared_from_this(), batch = std::move(batch)] { self->removeMedia(batch); });
}

void KVMediaController::queueMountRefresh() {
  diskEventProcessor()->async([self = shared_from_this()] { self->updateMountStatus(); });
}

void KVMediaController::queueVolumeGone(std::string bsdName) {
  diskEventProcessor()->async([self = shared_from_this(), bsdName = std::move(bsdName)] { self->volumeDidUnmount(bsdName); });
}

void KVMediaController::queueVolumeAppeared(std::vector<std::string> bsdNames) {
  diskEventProcessor()->async([self = shared_from_this(), bsdNames = std::move(bsdNames)] {
    for (const std::string& bsdName : bsdNames) {
      std::shared_ptr<KVMedia> media = self->mediaWithBSDName(bsdName);
      if (!media) continue;
      if (std::optional<KVDiskArbitrationDisk> disk = self->diskArbitrationDisk(bsdName)) media->setPrivateWithDiskRef(*disk);
    }
    self->updateMountStatus();
  });
}

void KVMediaController::queueNameChanged(std::string bsdName, std::string name) {
  diskEventProcessor()->async([self = shared_from_this(), bsdName = std::move(bsdName), name = std::move(name)] {
    self->nameOfDeviceDidChangeTo(bsdName, name);
  });
}

void KVMediaController::queueDiscoveryDone() {
  diskEventProcessor()->async([self = shared_from_this()] {
    self->initialDiscoveryCompleted_.store(true, std::memory_order_release);
    KVPostMediaNotification(KVMediaNotificationInitialDiscoveryCompleted, self);
  });
}

void KVMediaController::updateMedia(const std::vector<platform::Dictionary>& batch) {
  KV::log::scope_trace trace(nullptr, "kvmedia.updateMedia");
  KVMediaList touched;
  bool refreshedExisting = false;
  const std::shared_ptr<const KVIOServicePlane> plane = ioServicePlane();
  for (const platform::Dictionary& properties : batch) {
    const std::string name = bsdNameOf(properties);
    if (std::shared_ptr<KVMedia> media = mediaWithBSDName(name)) {
      KVMediaLog(6, "Existing media %@ appeared again", media);
      media->updateProperties(properties);
      const KVIOService service = media->copyIOService();
      if (service && media->updateAttributesFromIOService(service)) {
        KVPostMediaNotification(KVMediaNotificationUpdatedInfo, media);
        refreshedExisting = true;
        if (!KVMediaListContains(touched, *media)) touched.push_back(media);
      } else {
        KVMediaLog(6, "failed to update existing media %@!", media);
      }
      // Linux sends no event for a new label: every event about the medium is the moment to
      // read its name again (a new one is announced by the read).
      media->fsInfoUsingCache(false);
      continue;
    }
    const KVIOService service = plane->serviceForBSDName(name);
    std::shared_ptr<KVMedia> media = service ? createMediaWithIOService(service, properties) : nullptr;
    if (!media) {
      KVMediaLog(2, "failed to create new media %@!", name);
      // Read a moment ago by the source, so not gone for good: a read that failed.
      if (!name.empty() && eventSource_) eventSource_->readAgain(name);
      continue;
    }
    if (!KVMediaListContains(touched, *media)) touched.push_back(media);
  }
  updateMountStatus();
  if (touched.empty()) return;
  for (const std::shared_ptr<KVMedia>& media : touched)
    platform::dispatch::global_queue()->async([media] { media->discoverBackingStore(); });
  if (!refreshedExisting) {
    probeMediaInBackground(std::move(touched));
    return;
  }
  platform::dispatch::global_queue(platform::dispatch::Priority::background)
      ->after(platform::from_seconds(probeDelayAfterRefresh),
              [self = shared_from_this(), touched = std::move(touched)] { self->probeMedia(touched); });
}

void KVMediaController::removeMedia(const std::vector<platform::Dictionary>& batch) {
  KV::log::scope_trace trace(nullptr, "kvmedia.removeMedia");
  for (const platform::Dictionary& properties : batch) removeDevice(bsdNameOf(properties));
}

void KVMediaController::removeDevice(const std::string& bsdName) {
  std::shared_ptr<KVMedia> media = mediaWithBSDName(bsdName);
  if (!media) return;
  _removeMedia(media, bsdName);
  media->setClaimedExclusive(false);
  claimTable().forget(bsdName);
  KVPostMediaNotification(KVMediaNotificationDisappeared, media);
  KVMediaLog(6, "Media '%@' removed", media);
}

void KVMediaController::_removeMedia(const std::shared_ptr<KVMedia>& media, const std::string& bsdName) {
  if (std::shared_ptr<KVMedia> parent = media->parent()) parent->remChild(media);
  removeMediaWithBSDName(bsdName);
  removePending(media);
}

void KVMediaController::updateMountStatus() {
  std::error_code ec;
  const std::vector<platform::sys::mount_entry> table =
      platform::sys::read_mount_table(ec, environment_.mountinfo.c_str());
  if (ec) {
    retryMountStatusLater();
    return;
  }
  mountPassRetry_.reset();
  if (table.empty()) return;
  KV::log::scope_trace trace(nullptr, "kvmedia.updateMountStatus");

  // A device mounted in several places (bind mounts) counts as mounted where its whole file
  // system is, the first such mount in the table; a part of it only when that is all there is.
  std::map<std::string, const platform::sys::mount_entry*> mountOf;
  for (const platform::sys::mount_entry& entry : table) {
    const std::string name = platform::sys::mounted_device_name(entry, environment_.sysfsRoot);
    if (name.empty()) continue;
    auto [slot, added] = mountOf.emplace(name, &entry);
    if (!added && slot->second->root != "/" && entry.root == "/") slot->second = &entry;
  }

  restrictSystemDisk(table);
  for (const platform::sys::mount_entry& entry : table) {
    const std::string name = platform::sys::mounted_device_name(entry, environment_.sysfsRoot);
    if (name.empty() || mountOf[name] != &entry) continue;
    std::shared_ptr<KVMedia> media = mediaWithBSDName(name);
    if (!media) continue;
    std::unique_lock guard(e_lock);
    KVMediaList& pendingMounts = e_pending[static_cast<int>(KVMediaPendingOperation::mount)];
    auto end = std::remove_if(pendingMounts.begin(), pendingMounts.end(),
                              [&](const std::shared_ptr<KVMedia>& m) { return media->isEqual(m.get()); });
    KVMediaList released(std::make_move_iterator(end), std::make_move_iterator(pendingMounts.end()));
    pendingMounts.erase(end, pendingMounts.end());
    guard.unlock();

    // Figures that cannot be read (a server that does not answer, or answers with an error):
    // the mount still is, and the medium keeps the figures it had.
    const KVMediaMountRecord record =
        platform::sys::read_volume(entry.target, [entry] {
          KVMediaMountRecord read;
          if (!platform::sys::mounted_file_system_of(entry, read)) read = platform::sys::mounted_file_system_from_table(entry);
          return read;
        }).value_or(platform::sys::mounted_file_system_from_table(entry));
    media->setIsMounted(&record);
  }
}

void KVMediaController::restrictSystemDisk(const std::vector<platform::sys::mount_entry>& table) {
  // The system's own disk is never offered: the devices of its mounts and swap areas and
  // everything they live on.
  const platform::iokit::DeviceNumberLookup deviceNumber =
      environment_.deviceNumber ? environment_.deviceNumber : platform::diskarb::block_device_number;
  std::error_code ec;
  const std::vector<platform::iokit::SystemVolume> swaps =
      platform::iokit::swap_volumes(ec, environment_.swaps.c_str(), environment_.mountinfo.c_str(), deviceNumber);
  const platform::iokit::SysfsReader sysfs(environment_.sysfsRoot);
  for (const platform::iokit::SystemVolume& volume : platform::iokit::system_volumes(table, deviceNumber, swaps)) {
    bool logged = false;
    for (const std::string& name : platform::iokit::system_disk_names(sysfs, {volume})) {
      std::shared_ptr<KVMedia> media = mediaWithBSDName(name);
      if (!media) continue;
      media->setRestrictedDeviceAndAncestors();
      if (!logged) KVMediaLog(5, "%s and all ancestors assumed restricted", volume.place.c_str());
      logged = true;
    }
  }
}

void KVMediaController::retryMountStatusLater() {
  if (mountPassRetryPending_) return;
  mountPassRetryPending_ = true;
  diskEventProcessor()->after(mountPassRetry_.next(), [self = shared_from_this()] {
    self->mountPassRetryPending_ = false;
    self->updateMountStatus();
  });
}

bool KVMediaController::volumeDidUnmount(const std::string& bsdName) {
  std::unique_lock guard(e_lock);
  auto found = e_media.find(bsdName);
  std::shared_ptr<KVMedia> media = found != e_media.end() ? found->second : nullptr;
  KVMediaList& pendingUnmounts = e_pending[static_cast<int>(KVMediaPendingOperation::unmount)];
  const bool pending = media && KVMediaListContains(pendingUnmounts, *media);
  if (media && (pending || media->isMounted())) {
    auto end = std::remove_if(pendingUnmounts.begin(), pendingUnmounts.end(),
                              [&](const std::shared_ptr<KVMedia>& m) { return media->isEqual(m.get()); });
    KVMediaList released(std::make_move_iterator(end), std::make_move_iterator(pendingUnmounts.end()));
    pendingUnmounts.erase(end, pendingUnmounts.end());
    guard.unlock();
    media->setIsMounted(nullptr);
    return true;
  }
  guard.unlock();
  if (media) {
    KVMediaLog(6, "Oops! Received unmount for a device that is already unmounted: '%@'", bsdName);
  } else {
    KVMediaLog(6, "Oops! Received unmount for an unknown device: '%@'", bsdName);
  }
  return false;
}

void KVMediaController::nameOfDeviceDidChangeTo(const std::string& bsdName, const std::string& /*name*/) {
  std::shared_ptr<KVMedia> media = mediaWithBSDName(bsdName);
  if (!media) return;
  // The volume's own information holds the new name; the rename is announced once, here.
  bool renamed = false;
  media->fsInfoUsingCache(false, renamed);
  KVPostMediaNotification(KVMediaNotificationRenamed, media);
}

void KVMediaController::volumeStalled(const std::string& mountPoint) {
  std::error_code ec;
  const std::vector<platform::sys::mount_entry> table =
      platform::sys::read_mount_table(ec, environment_.mountinfo.c_str());
  // Mounts stacked on one path come in mount order: the last one is the one the path shows.
  const platform::sys::mount_entry* mount = nullptr;
  for (const platform::sys::mount_entry& entry : table)
    if (entry.target == mountPoint) mount = &entry;
  if (!mount || !platform::sys::is_fuse_mount(*mount) || !platform::sys::fuse_mounted_by_root(*mount)) return;
  if (!platform::volumes::mount_record(environment_.mountRecords, mount->target, environment_.bootId).has_server()) {
    KVMediaLog(5, "The server of %s stopped answering; it is not the tool's own and is left alone", mountPoint);
    return;
  }
  if (platform::sys::abort_fuse_connection(mount->device, ec, environment_.fuseConnections)) {
    KVLogWarning("%s: the server of %s stopped answering; its connection was aborted", "KVMediaController", mountPoint);
  } else {
    KVLogWarning("%s: the server of %s stopped answering; its connection could not be aborted (%s)", "KVMediaController",
                 mountPoint, ec.message());
  }
}

bool KVMediaController::synchronizeMountState(platform::Clock::duration timeout) {
  std::shared_ptr<platform::runtime::RunLoop> loop = hasDiskArbSession() ? monitorLoop_ : nullptr;
  if (!loop) return false;
  const platform::Clock::time_point deadline = platform::deadline_after(timeout);
  auto done = std::make_shared<platform::dispatch::Semaphore>(0);
  // The monitor thread queues what the table says now; the queue then runs it, and whatever was
  // queued before, ahead of the signal.
  loop->post([self = shared_from_this(), done] {
    if (self->eventSource_) self->eventSource_->refreshMounts();
    self->diskEventProcessor()->async([done] { done->signal(); });
  });
  return done->wait(deadline);
}
