// The disk service's operations on media. Each call checks and starts its operation and answers
// at once; the operation itself runs on the disk service's own queue (as the original platform
// runs it in its daemon), and its completion runs on the monitor thread, from which the outcome
// reaches the registry's queue and, by notification, the main thread.
#include <cerrno>

#include "media/registry/media_controller.h"
#include "media/registry/media_failure_report.h"
#include "media/medium/media_log.h"
#include "platform/runtime/distributed_notification_center.h"

namespace {

// The unmount started for an eject: its completion ejects the disk once the volumes are gone.
constexpr bool ejectAfterUnmount = true;
// The owner under which this process's claims are filed.
constexpr const char* claimOwner = "kv.dm";

// A failure of the disk service as the failure reporter reads it: an errno value it wrapped.
int32_t dissentOf(int error) { return error == 0 ? 0 : KVMediaWrappedErrno | error; }

}  // namespace

bool KVMediaController::openDiskArbSession(std::shared_ptr<platform::runtime::RunLoop> monitorLoop) {
  if (singleUserBoot() || !environment_.diskArbitration) return false;
  monitorLoop_ = std::move(monitorLoop);
  diskArbQueue_ = platform::dispatch::create_serial_queue("kv.dm.diskarbitration");
  diskArbSession_.store(true, std::memory_order_release);
  return true;
}

platform::diskarb::DiskOperations& KVMediaController::diskOperations() const {
  std::call_once(diskOperationsMade_, [this] {
    diskOperations_ = environment_.diskOperations ? environment_.diskOperations
                                                  : std::make_shared<platform::diskarb::SystemDiskOperations>();
    claims_ = environment_.claims ? environment_.claims : std::make_shared<platform::diskarb::ClaimTable>();
  });
  return *diskOperations_;
}

platform::diskarb::ClaimTable& KVMediaController::claimTable() const {
  diskOperations();
  return *claims_;
}

void KVMediaController::startOperation(std::function<int()> operation, std::function<void(int32_t)> completion) {
  diskArbQueue_->async([loop = monitorLoop_, operation = std::move(operation), completion = std::move(completion)] {
    const int32_t dissent = dissentOf(operation());
    loop->post([completion, dissent] { completion(dissent); });
  });
}

int32_t KVMediaController::mount(const std::shared_ptr<KVMedia>& media, const std::optional<std::string>& path,
                                 uint64_t options) {
  if (!addPending(KVMediaPendingOperation::mount, media)) {
    KVMediaLog(6, "Can't mount '%@'. Operation is already in progress.", media->bsdName());
    return EINPROGRESS;
  }
  const int32_t status = hasDiskArbSession() ? diskArbMount(media, path, options) : manualMount(media, path, options);
  if (status != 0) {
    removePending(media);
    return status;
  }
  // The time-out lives on the caller's run loop: it fires only while the caller runs it.
  std::weak_ptr<KVMediaController> weak = weak_from_this();
  platform::runtime::RunLoop::current()->perform_after(platform::from_seconds(mountTimeoutSeconds), [weak, media] {
    if (std::shared_ptr<KVMediaController> self = weak.lock()) self->mountDidTimeOut(media);
  });
  return 0;
}

int32_t KVMediaController::diskArbMount(const std::shared_ptr<KVMedia>& media, const std::optional<std::string>& path,
                                        uint64_t options) {
  const std::string name = media->bsdName();
  if (!diskOperations().has_disk(name)) return ENOENT;
  KVPostMediaNotification(KVMediaNotificationApplicationWillMount, media);
  // Linux has no mark that hides a mount from browsing: "nobrowse" is not passed on.
  const bool readOnly = (options & mountReadOnly) != 0;
  const std::string where = path.value_or("");
  std::shared_ptr<KVMediaController> self = shared_from_this();
  // The disk service asks for approval on the monitor thread before it mounts anything.
  monitorLoop_->post([self, name, where, readOnly] {
    const bool allowed = self->allowMount(name);
    KVMediaLog(5, "Mount '%s' %s.", name.c_str(), allowed ? "allowed" : "denied");
    if (!allowed) {
      self->mountDidComplete(name, diskArbExclusiveAccess);
      return;
    }
    self->startOperation([self, name, where, readOnly] { return self->diskOperations().mount(name, where, readOnly, nullptr); },
                         [self, name](int32_t dissent) { self->mountDidComplete(name, dissent); });
  });
  return 0;
}

int32_t KVMediaController::manualMount(const std::shared_ptr<KVMedia>&, const std::optional<std::string>&, uint64_t) {
  return ENOTSUP;
}

void KVMediaController::mountDidComplete(const std::string& bsdName, int32_t dissent) {
  if (dissent != 0) {
    KVReportMediaOperationFailure(bsdName.c_str(), KVMediaOperation::Mount, dissent);
    return;
  }
  queueMountRefresh();
}

void KVMediaController::mountDidTimeOut(const std::shared_ptr<KVMedia>& media) {
  if (isPending(KVMediaPendingOperation::mount, *media))
    KVReportMediaOperationFailure(media->bsdName().c_str(), KVMediaOperation::Mount, KVMediaStatusMountTimedOut);
}

int32_t KVMediaController::unmount(const std::shared_ptr<KVMedia>& media, bool force, bool eject) {
  eject = eject && media->isEjectable();
  int32_t flags = force ? unmountForce : 0;
  std::shared_ptr<KVMedia> target = media;
  if (eject) {
    for (std::shared_ptr<KVMedia> up = media->parent(); up; up = up->parent()) {
      if (up->isWholeDisk()) {
        target = up;
        break;
      }
    }
    flags |= unmountWholeDisk;
  }
  if (!addPending(KVMediaPendingOperation::unmount, target)) {
    KVMediaLog(6, "Can't unmount '%@'. Operation is already in progress.", target->bsdName());
    return EINPROGRESS;
  }
  const int32_t status = hasDiskArbSession() ? diskArbUnmount(target, flags, eject) : manualUnmount(target, force, eject);
  if (status != 0) removePending(target);
  return status;
}

int32_t KVMediaController::diskArbUnmount(const std::shared_ptr<KVMedia>& target, int32_t flags, bool eject) {
  const std::string name = target->bsdName();
  if (!diskOperations().has_disk(name)) return ENOENT;
  bool mounted = target->isMounted();
  if (!mounted) {
    for (const std::shared_ptr<KVMedia>& child : target->children().value_or(KVMediaList{}))
      if (child->isMounted()) mounted = true;
  }
  const bool ejecting = eject && target->isEjectable();
  std::shared_ptr<KVMediaController> self = shared_from_this();
  if (mounted) {
    // Observers may let go of the volume first; a main thread that does not take the notice
    // within its bound is no reason to hold the unmount up for ever.
    KVPostMediaNotificationAndWait(KVMediaNotificationApplicationWillUnmount, target);
    const bool force = (flags & unmountForce) != 0;
    const bool wholeDisk = (flags & unmountWholeDisk) != 0;
    startOperation([self, name, force, wholeDisk] { return self->diskOperations().unmount(name, force, wholeDisk); },
                   [self, name, ejecting](int32_t dissent) { self->unmountDidComplete(name, dissent, ejecting && ejectAfterUnmount); });
    return 0;
  }
  if (!ejecting) return EINVAL;
  startOperation([self, name] { return self->diskOperations().eject(name); },
                 [self, name](int32_t dissent) { self->ejectDidComplete(name, dissent); });
  return 0;
}

int32_t KVMediaController::manualUnmount(const std::shared_ptr<KVMedia>&, bool, bool) { return ENOTSUP; }

void KVMediaController::unmountDidComplete(const std::string& startName, int32_t dissent, bool thenEject) {
  if (dissent != 0) {
    KVReportMediaOperationFailure(startName.c_str(), KVMediaOperation::Unmount, dissent);
    return;
  }
  // The disk service names the disk it unmounted; a disk that has gone meanwhile has no name any
  // more. Its medium must still leave the pending unmounts, or every later operation on a medium
  // of that name would answer "in progress".
  const bool named = diskOperations().has_disk(startName);
  std::shared_ptr<KVMediaController> self = shared_from_this();
  diskEventProcessor()->async([self, startName, named, thenEject] {
    if (!named) {
      self->removePending(self->mediaWithBSDName(startName));
      return;
    }
    self->volumeDidUnmount(startName);
    if (thenEject) {
      self->startOperation([self, startName] { return self->diskOperations().eject(startName); },
                           [self, startName](int32_t dissent) { self->ejectDidComplete(startName, dissent); });
    }
  });
}

void KVMediaController::ejectDidComplete(const std::string& bsdName, int32_t dissent) {
  if (dissent != 0) {
    KVReportMediaOperationFailure(bsdName.c_str(), KVMediaOperation::Eject, dissent);
    return;
  }
  std::shared_ptr<KVMedia> media = mediaWithBSDName(bsdName);
  if (media && media->isMounted()) queueVolumeGone(bsdName);
}

bool KVMediaController::renameMedia(const std::shared_ptr<KVMedia>& media, const std::string& name) {
  const std::string bsdName = media->bsdName();
  if (!hasDiskArbSession() || !diskOperations().has_disk(bsdName)) return false;
  std::shared_ptr<KVMediaController> self = shared_from_this();
  startOperation([self, bsdName, name] { return self->diskOperations().rename(bsdName, name); },
                 [self, bsdName, name](int32_t dissent) { self->renameDidComplete(bsdName, name, dissent); });
  return true;
}

void KVMediaController::renameDidComplete(const std::string& bsdName, const std::string& name, int32_t dissent) {
  if (dissent == 0) {
    queueNameChanged(bsdName, name);
    return;
  }
  if (mediaWithBSDName(bsdName)) KVReportMediaOperationFailure(bsdName.c_str(), KVMediaOperation::Rename, dissent);
}

void KVMediaController::claimMedia(const std::shared_ptr<KVMedia>& media) {
  const std::string name = media->bsdName();
  if (!hasDiskArbSession()) {
    claimDidCompleteWithDevice(name, 0);
    return;
  }
  if (!diskOperations().has_disk(name)) {
    claimDidCompleteWithDevice(name, diskArbNotFound);
    return;
  }
  std::weak_ptr<KVMediaController> weak = weak_from_this();
  const int result = claimTable().claim(name, claimOwner, [weak](const std::string& claimed) {
    std::shared_ptr<KVMediaController> self = weak.lock();
    return !self || self->releaseClaimForDevice(claimed);
  });
  const int32_t status = result == 0 ? 0 : diskArbExclusiveAccess;
  // The disk service answers on the monitor thread, which hands the outcome to a global queue.
  std::shared_ptr<KVMediaController> self = shared_from_this();
  monitorLoop_->post([self, name, status] {
    platform::dispatch::global_queue()->async([self, name, status] { self->claimDidCompleteWithDevice(name, status); });
  });
}

void KVMediaController::claimDidCompleteWithDevice(const std::string& bsdName, int32_t status) {
  std::shared_ptr<KVMedia> media = mediaWithBSDName(bsdName);
  if (!media) return;
  if (status == 0) media->setClaimedExclusive(true);
  KVMediaLog(6, "exclusive claim of '%@' %s", bsdName, status == 0 ? "granted" : "denied");
  KVMediaUserInfo info;
  info.values.emplace(KVMediaKeyOpFailureError, status);
  KVPostMediaNotification(KVMediaNotificationClaimRequestDidComplete, media, std::move(info));
}

bool KVMediaController::releaseClaimForDevice(const std::string& bsdName) {
  std::shared_ptr<KVMedia> media = mediaWithBSDName(bsdName);
  if (!media) return true;
  const bool retained = media->claimedByApplication();
  KVMediaLog(6, "exclusive claim of '%@' %s", bsdName, retained ? "retained" : "released");
  return !retained;
}

void KVMediaController::releaseClaimOnMedia(const std::shared_ptr<KVMedia>& media) {
  if (!hasDiskArbSession()) {
    media->setClaimedExclusive(false);
    return;
  }
  if (!media->claimedByApplication()) return;
  const std::string name = media->bsdName();
  const bool disk = diskOperations().has_disk(name);
  media->setClaimedExclusive(false);
  if (!disk) return;
  KVMediaLog(6, "exclusive claim of '%@' released (by self)", media);
  claimTable().release(name, claimOwner);
  KVPostMediaNotification(KVMediaNotificationDidReleaseClaim, media);
  platform::runtime::DistributedNotificationCenter::shared().post({std::string(KVMediaNotificationDidReleaseClaim), name});
}

void KVMediaController::claimWasReleased(const platform::runtime::DistributedNotification& notification) {
  std::shared_ptr<KVMedia> media = mediaWithBSDName(notification.object);
  if (!media) return;
  KVMediaList probed = {media};
  for (const std::shared_ptr<KVMedia>& child : media->children().value_or(KVMediaList{})) probed.push_back(child);
  probeMediaInBackground(std::move(probed));
}

bool KVMediaController::allowMount(const std::string& bsdName) {
  std::shared_ptr<KVMediaControllerDelegate> asked = delegate();
  if (!asked) return true;
  std::shared_ptr<KVMedia> media = mediaWithBSDName(bsdName);
  if (!media) media = KVMedia::initWithDeviceName(bsdName, weak_from_this());
  return asked->allowMediaToMount(media);
}
