/*
 * Runs the unmounts as a chain of short steps on the starting thread's run loop. The mounted
 * volumes are gathered into mounts_, the front one goes to the media controller, and the
 * notification that it is unmounted takes it off the list and schedules the next step. A failure
 * or disappearance of a listed volume sets failed_ and ends the run early. Endings meet in
 * unmountAllDidComplete, which tells the delegate and gives up the self reference that keeps the
 * controller alive.
 */
#include "media/tool_view/unmount_all_controller.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "media/registry/media_controller.h"
#include "media/extensions/url_extensions.h"
#include "media/extensions/volume_markers.h"
#include "platform/runtime/run_loop.h"
#include "platform/sys/mount_facts.h"
#include "platform/sys/mount_point.h"

namespace {

namespace rt = platform::runtime;

// The wait of the synchronous form: it lets the media notifications in.
constexpr double syncSliceSeconds = 0.25;

std::mutex forceSourcesLock;
std::optional<KVForceUnmountSources> forceSources;

bool shouldForce() {
  std::unique_lock guard(forceSourcesLock);
  // The sources are copied so that the lock is free while their functions run; one that called the
  // setter would otherwise deadlock.
  const std::optional<KVForceUnmountSources> sources = forceSources;
  guard.unlock();
  return kv_should_force_unmount(sources.value_or(KVForceUnmountSources{}));
}

class SyncDelegate final : public KVUnmountAllControllerDelegate {
 public:
  void unmountAllDidCompleteFor(const std::shared_ptr<KVMedia>&, bool failure) override {
    success = !failure;
    done = true;
  }
  bool success = false;
  bool done = false;
};

}  // namespace

void KVUnmountAllController::setForceUnmountSourcesForTesting(std::optional<KVForceUnmountSources> sources) {
  std::lock_guard guard(forceSourcesLock);
  forceSources = std::move(sources);
}

void KVUnmountAllController::unmountAllWithMedia(const std::shared_ptr<KVMedia>& root,
                                                 std::shared_ptr<KVUnmountAllControllerDelegate> delegate) {
  auto controller = std::make_shared<KVUnmountAllController>(Passkey{}, root, std::move(delegate));
  // The scheduled steps hold only weak references, so without this one the controller would be
  // destroyed when this function returns.
  controller->_strongSelf = controller;
  controller->start();
}

bool KVUnmountAllController::unmountAllWithMedia(const std::shared_ptr<KVMedia>& root) {
  auto delegate = std::make_shared<SyncDelegate>();
  auto controller = std::make_shared<KVUnmountAllController>(Passkey{}, root, delegate);
  controller->_strongSelf = controller;
  controller->start();
  std::shared_ptr<rt::RunLoop> loop = rt::RunLoop::current();
  // An unmount that never reports back must not hold the caller, and the disk manager lock it
  // holds, for ever.
  const platform::Clock::time_point deadline = platform::deadline_after(platform::from_seconds(syncTimeoutSeconds));
  while (!delegate->done && platform::Clock::now() < deadline)
    loop->run_until(std::min(deadline, platform::deadline_after(platform::from_seconds(syncSliceSeconds))));
  // Reports the failure to the delegate at once and drops the self reference; otherwise the
  // controller would go on observing after the caller has its answer.
  if (!delegate->done) controller->abandon();
  return delegate->success;
}

KVUnmountAllController::KVUnmountAllController(Passkey, std::shared_ptr<KVMedia> root,
                                               std::shared_ptr<KVUnmountAllControllerDelegate> delegate)
    : delegate_(std::move(delegate)), root_(std::move(root)), loop_(rt::RunLoop::current()) {}

// Repeats the clean-up of a completed run for a controller that never reached its end, because the
// observers hold a bare this.
KVUnmountAllController::~KVUnmountAllController() {
  rt::NotificationCenter::default_center().remove_observers(this);
  loop_->cancel_delayed(this);
}

// root_ must not be null, as the gathering dereferences it. The first step is scheduled, not
// called, so even an empty list is reported only after start has returned.
void KVUnmountAllController::start() {
  setMountedVolumesUsingMedia(root_);
  rt::NotificationCenter& center = rt::NotificationCenter::default_center();
  // Observers are removed, on this thread, before the controller goes.
  center.add_observer(std::string(KVMediaNotificationUnmounted), nullptr, [this](const auto& n) { volUnmount(n); }, this);
  center.add_observer(std::string(KVMediaNotificationChildChange), nullptr, [this](const auto& n) { childChanged(n); }, this);
  center.add_observer(std::string(KVMediaNotificationOpFailure), nullptr, [this](const auto& n) { mediaError(n); }, this);
  // A volume whose unmounting was notified first is already off the list when it disappears, so
  // this counts as an error just for one still listed.
  center.add_observer(std::string(KVMediaNotificationDisappeared), nullptr, [this](const auto& n) { mediaError(n); }, this);
  schedule([](KVUnmountAllController& self) { self.beginUnmountAll(); });
}

void KVUnmountAllController::schedule(std::function<void(KVUnmountAllController&)> step) {
  std::weak_ptr<KVUnmountAllController> weak = weak_from_this();
  loop_->perform_after(platform::Clock::duration::zero(), [weak, step = std::move(step)] {
    // The locked reference keeps the controller alive through the step, even when the step itself
    // drops _strongSelf.
    if (std::shared_ptr<KVUnmountAllController> self = weak.lock()) step(*self);
  }, this);
}

void KVUnmountAllController::setMountedVolumesUsingMedia(const std::shared_ptr<KVMedia>& media) {
  mounts_.clear();
  addChildren(media);
  if (media->isMounted()) mounts_.push_back(media);
}

// Lists what lies below a child before the child itself. With A and C mounted under the root and B
// mounted under A, the order is B, A, C, and setMountedVolumesUsingMedia adds the root last.
void KVUnmountAllController::addChildren(const std::shared_ptr<KVMedia>& media) {
  KVMediaList below = media->children().value_or(KVMediaList{});
  if (std::optional<KVMediaSet> logical = media->logicalVolumes())
    for (const std::shared_ptr<KVMedia>& volume : *logical) below.push_back(volume);
  for (const std::shared_ptr<KVMedia>& child : below) {
    if (child->children()) addChildren(child);
    if (child->isMounted()) mounts_.push_back(child);
  }
}

void KVUnmountAllController::beginUnmountAll() {
  if (!mounts_.empty()) {
    unmountMedia(mounts_.front());
  } else {
    unmountAllDidComplete();
  }
}

void KVUnmountAllController::unmountMedia(const std::shared_ptr<KVMedia>& media) {
  if (delegate_ && !delegate_->unmountAllShouldContinueFor(root_)) {
    // Emptied without setting failed_, so that unmountAllDidComplete accepts the end and reports
    // no failure.
    mounts_.clear();
    unmountAllDidComplete();
    return;
  }
  std::shared_ptr<KVMediaController> controller = KVMediaController::mediaController();
  const int32_t status = controller ? controller->unmount(media, shouldForce(), false) : ENOTSUP;
  // Zero leaves the volume at the front of the list; volUnmount moves the run on.
  if (status != 0) {
    failed_ = true;
    unmountAllDidComplete();
  }
}

bool KVUnmountAllController::listed(const rt::NotificationObject& object) const {
  std::shared_ptr<KVMedia> media = object.get<KVMedia>();
  return media && KVMediaListContains(mounts_, *media);
}

void KVUnmountAllController::volUnmount(const rt::Notification& notification) {
  std::shared_ptr<KVMedia> media = notification.object.get<KVMedia>();
  if (!listed(notification.object)) return;
  // Every equal entry goes, so a volume that was gathered twice is not unmounted twice.
  mounts_.erase(std::remove_if(mounts_.begin(), mounts_.end(), [&](const auto& m) { return media->isEqual(m.get()); }),
                mounts_.end());
  if (!mounts_.empty()) {
    schedule([](KVUnmountAllController& self) {
      // Notifications handled before this step may have changed the list, so the front is looked
      // up now, not captured.
      if (!self.mounts_.empty()) self.unmountMedia(self.mounts_.front());
    });
  } else {
    schedule([](KVUnmountAllController& self) { self.unmountAllDidComplete(); });
  }
}

void KVUnmountAllController::mediaError(const rt::Notification& notification) {
  if (!listed(notification.object)) return;
  failed_ = true;
  schedule([](KVUnmountAllController& self) { self.unmountAllDidComplete(); });
}

void KVUnmountAllController::childChanged(const rt::Notification& notification) {
  std::shared_ptr<KVMedia> media = notification.object.get<KVMedia>();
  if (!media || !media->isEqual(root_.get())) return;
  // Takes over the equal medium that the notification carries and gathers again from it, so
  // volumes mounted since the start join the run.
  root_ = media;
  setMountedVolumesUsingMedia(root_);
}

void KVUnmountAllController::abandon() {
  if (completed_) return;
  failed_ = true;
  unmountAllDidComplete();
}

void KVUnmountAllController::unmountAllDidComplete() {
  if (completed_ || (!mounts_.empty() && !failed_)) return;
  // Set before the delegate is called, so that ending the run again from inside the callback does
  // nothing.
  completed_ = true;
  loop_->cancel_delayed(this);
  rt::NotificationCenter::default_center().remove_observers(this);
  if (delegate_) delegate_->unmountAllDidCompleteFor(root_, failed_);
  // This has to stay last: when keep goes out of scope it may destroy this object, so no member
  // may be touched after it.
  std::shared_ptr<KVUnmountAllController> keep = std::move(_strongSelf);
}

bool kv_should_force_unmount(const KVForceUnmountSources& sources) {
  const bool recovery = sources.isRecoveryVolume ? sources.isRecoveryVolume("/")
                                                 : KV::is_korvane_recovery_volume_at_mounted_path("/");
  if (recovery) return true;
  const unsigned user = sources.effectiveUser ? sources.effectiveUser() : geteuid();
  if (user != 0) return false;
  platform::sys::mount_entry rootMount;
  std::error_code ec;
  if (!platform::sys::mount_of("/", rootMount, ec, sources.mountinfo.c_str())) return false;
  const platform::sys::MountFacts root = platform::sys::mount_facts(rootMount, sources.isBlockDevice);
  if (root.mount_point.size() != 1 || root.owner != 0 || !root.local) return false;
  if (root.read_only) return true;
  const std::vector<std::string> finder = sources.applications ? sources.applications("com.apple.finder")
                                                               : KV::urls_for_bundle_identifier("com.apple.finder");
  // rfind from position 0 matches only at the start: a first entry of "/System/x" gives no force,
  // "/Applications/x" does, and so does an empty list.
  if (!finder.empty() && finder.front().rfind("/System", 0) == 0) return false;
  return true;
}
