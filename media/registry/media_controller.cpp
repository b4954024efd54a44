#include "media/registry/media_controller.h"

#include <unistd.h>
#include <utf8.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "foundation/log.h"
#include "media/registry/media_disk_event_source.h"
#include "media/registry/media_thread_shortage.h"
#include "media/medium/media_log.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/thread_shortage.h"
#include "platform/runtime/thread.h"
#include "platform/sys/mount_table.h"
#include "platform/sys/mounted_device.h"
#include "platform/sys/volume_read.h"

namespace {

// Held by the set-up and by the monitor thread while it attaches its source, so that the thread
// finds the set-up finished.
std::mutex startupMutex;
// The published controller: stored with release once its set-up has succeeded, read with
// acquire and without a lock. `sharedController` owns it; both change under startupMutex.
std::atomic<KVMediaController*> publishedController{nullptr};
std::shared_ptr<KVMediaController> sharedController;

std::mutex environmentMutex;
std::optional<KVMediaControllerEnvironment> testEnvironment;

KVMediaControllerEnvironment currentEnvironment() {
  std::lock_guard guard(environmentMutex);
  return testEnvironment ? *testEnvironment : KVMediaDefaultEnvironment();
}

// The longest the set-up waits for the main thread.
constexpr std::chrono::seconds mainThreadWait(10);

}  // namespace

KVMediaControllerEnvironment KVMediaDefaultEnvironment() {
  KVMediaControllerEnvironment environment;
  environment.makeEventSource = []() -> std::unique_ptr<KVMediaEventSource> {
    return KVMediaDiskEventSource::system(platform::sys::default_mountinfo, platform::sys::default_sysfs_root);
  };
  return environment;
}

std::shared_ptr<KVMediaController> KVMediaController::mediaController() {
  if (std::shared_ptr<KVMediaController> controller = existingController()) return controller;
  return std::make_shared<KVMediaController>(Passkey{}, currentEnvironment())->init();
}

std::shared_ptr<KVMediaController> KVMediaController::existingController() {
  KVMediaController* controller = publishedController.load(std::memory_order_acquire);
  return controller ? controller->shared_from_this() : nullptr;
}

// The registry stands for the process's services of media (media/medium/media_services.h).
std::shared_ptr<KVMediaServices> KVMediaProcessServices() { return KVMediaController::mediaController(); }
std::shared_ptr<KVMediaServices> KVMediaExistingServices() { return KVMediaController::existingController(); }

bool KVMediaController::hasExFATSupport() {
  return platform::sys::filesystem_supported("exfat", currentEnvironment().filesystems);
}

KVMediaController::KVMediaController(Passkey, KVMediaControllerEnvironment environment)
    : environment_(std::move(environment)) {}

KVMediaController::~KVMediaController() {
  // Only a controller that tests forget, or whose set-up failed, ever goes.
  if (claimReleaseObserver_) platform::runtime::DistributedNotificationCenter::shared().remove_observer(claimReleaseObserver_);
}

std::shared_ptr<KVMediaController> KVMediaController::init() {
  std::unique_lock startup(startupMutex);
  if (KVMediaController* existing = publishedController.load(std::memory_order_acquire))
    return existing->shared_from_this();

  opticalTypesByName_ = KVMediaMakeOpticalTypesByName();
  // The bundle is the main thread's to read; a first request from another thread needs a main
  // thread that serves its queue, and gives up after a while rather than hang.
  if (!platform::dispatch::main_queue()->sync([this] { readBundleOnMainThread(); },
                                              platform::deadline_after(mainThreadWait))) {
    KV::log::write(1, "%s: the main thread did not answer within %d seconds; no media controller",
                   "KVMediaController", static_cast<int>(mainThreadWait.count()));
    return nullptr;
  }
  transportsByName_ = KVMediaMakeTransportsByName();
  // Another program's claim that ends lets media be probed again, with or without the disk
  // service: the claims of this machine are known either way.
  std::weak_ptr<KVMediaController> weak = weak_from_this();
  claimReleaseObserver_ = platform::runtime::DistributedNotificationCenter::shared().add_observer(
      std::string(KVMediaNotificationDidReleaseClaim), std::nullopt,
      [weak](const platform::runtime::DistributedNotification& notification) {
        if (std::shared_ptr<KVMediaController> self = weak.lock()) self->claimWasReleased(notification);
      });

  if (environment_.makeEventSource) eventSource_ = environment_.makeEventSource();
  // The monitor thread starts before anything is published, so that a thread that cannot be had
  // leaves nothing behind; it waits for the end of the set-up before it attaches the source.
  const std::shared_ptr<platform::runtime::Thread> monitor =
      eventSource_ && eventSource_->open() ? startMonitorThread() : nullptr;
  if (!monitor) {
    eventSource_.reset();
    platform::runtime::DistributedNotificationCenter::shared().remove_observer(std::exchange(claimReleaseObserver_, 0));
    return nullptr;
  }
  // Work of the registry's queues that waits for a thread is tried again on the monitor's loop.
  auto shortage = std::make_shared<KVMediaThreadShortage>(monitor->run_loop());
  platform::dispatch::set_start_failure_handler([shortage](const std::string& thread, std::error_code error) {
    shortage->startFailed(thread, error);
  });

  // Visible from here on: the monitor thread, and the first media it makes, find the controller.
  sharedController = shared_from_this();
  publishedController.store(this, std::memory_order_release);

  watchInitialDiscoveryForBootMedia();
  platform::sys::VolumeReadPolicy reads;
  reads.bound = environment_.volumeAnswerBound;
  reads.stall_limit = environment_.ownServerStallLimit;
  // A volume that answers again is read again: its figures, its name.
  reads.answered_again = [weak](const std::string&) {
    if (std::shared_ptr<KVMediaController> self = weak.lock()) self->queueMountRefresh();
  };
  reads.stalled = [weak](const std::string& mountPoint) {
    if (std::shared_ptr<KVMediaController> self = weak.lock()) self->volumeStalled(mountPoint);
  };
  platform::sys::set_volume_read_policy(std::move(reads));
  startup.unlock();  // the monitor thread attaches the source now
  return shared_from_this();
}

std::shared_ptr<platform::runtime::Thread> KVMediaController::startMonitorThread() {
  constexpr const char* name = "kv.dm.diskeventmonitor";
  std::error_code error;
  std::shared_ptr<platform::runtime::Thread> monitor =
      platform::runtime::start_thread(name, [self = shared_from_this()] { self->processDiskNotifications(); }, error);
  if (!monitor)
    KVLogError("%s: Cannot start the thread %s (%s); no media controller", "KVMediaController", name, error.message());
  return monitor;
}

void KVMediaController::readBundleOnMainThread() {
  if (environment_.bundle) _bundleIdentifier = environment_.bundle->identifier;
  opticalNamesByType_ = KVMediaMakeOpticalNamesByType();
}

void KVMediaController::processDiskNotifications() {
  std::shared_ptr<platform::runtime::RunLoop> loop = platform::runtime::RunLoop::current();
  {
    std::lock_guard startup(startupMutex);
    eventSource_->attach(*loop);
  }
  loop->run();
}

size_t KVMediaController::mediaCount() const {
  std::shared_lock guard(e_lock);
  return e_media.size();
}

KVMediaList KVMediaController::media() const {
  std::shared_lock guard(e_lock);
  KVMediaList list;
  list.reserve(e_media.size());
  for (const auto& [name, media] : e_media) list.push_back(media);
  return list;
}

std::shared_ptr<KVMedia> KVMediaController::mediaWithBSDName(std::string_view bsdName) const {
  std::shared_lock guard(e_lock);
  auto found = e_media.find(bsdName);
  return found != e_media.end() ? found->second : nullptr;
}

KVMediaList KVMediaController::mediaPassingTest(const std::function<bool(const std::shared_ptr<KVMedia>&)>& test) const {
  KVMediaList passing;
  for (const std::shared_ptr<KVMedia>& media : media())
    if (test(media)) passing.push_back(media);
  return passing;
}

KVMediaList KVMediaController::rootMedia() const {
  return mediaPassingTest([](const std::shared_ptr<KVMedia>& media) { return media->parent() == nullptr; });
}

KVMediaList KVMediaController::mediaWithFSType(int32_t type) const {
  return mediaPassingTest([type](const std::shared_ptr<KVMedia>& media) { return media->fsType() == type; });
}

KVMediaList KVMediaController::mediaWithIOTransportBus(uint32_t bus) const {
  return mediaPassingTest([bus](const std::shared_ptr<KVMedia>& media) { return media->transportBus() == bus; });
}

std::shared_ptr<KVMedia> KVMediaController::mediaMountedAtPath(const std::string& path) const {
  if (path.empty() || !utf8::is_valid(path.begin(), path.end())) return nullptr;
  std::error_code ec;
  const std::vector<platform::sys::mount_entry> table =
      platform::sys::read_mount_table(ec, environment_.mountinfo.c_str());
  if (ec) return nullptr;
  // Mounts stacked on one path come in mount order: the last one is the one that path shows.
  const platform::sys::mount_entry* mounted = nullptr;
  for (const platform::sys::mount_entry& entry : table)
    if (entry.target == path) mounted = &entry;
  if (!mounted) return nullptr;
  const std::string name = platform::sys::mounted_device_name(*mounted, environment_.sysfsRoot);
  return name.empty() ? nullptr : mediaWithBSDName(name);
}

std::shared_ptr<KVMediaControllerDelegate> KVMediaController::delegate() const {
  std::shared_lock guard(e_lock);
  return e_delegate;
}

void KVMediaController::setDelegate(std::shared_ptr<KVMediaControllerDelegate> delegate) {
  std::unique_lock guard(e_lock);
  e_delegate.swap(delegate);
  guard.unlock();
}

void KVMediaController::insertMedia(const std::shared_ptr<KVMedia>& media) {
  std::shared_ptr<KVMedia> replaced;  // released after the lock
  std::unique_lock guard(e_lock);
  std::shared_ptr<KVMedia>& slot = e_media[media->bsdName()];
  replaced = std::exchange(slot, media);
  guard.unlock();
}

std::shared_ptr<KVMedia> KVMediaController::removeMediaWithBSDName(std::string_view bsdName) {
  std::unique_lock guard(e_lock);
  auto found = e_media.find(bsdName);
  if (found == e_media.end()) return nullptr;
  std::shared_ptr<KVMedia> removed = std::move(found->second);
  e_media.erase(found);
  return removed;
}

bool KVMediaController::addPending(KVMediaPendingOperation operation, const std::shared_ptr<KVMedia>& media) {
  std::unique_lock guard(e_lock);
  for (const KVMediaList& list : e_pending)
    if (KVMediaListContains(list, *media)) return false;
  e_pending[static_cast<int>(operation)].push_back(media);
  return true;
}

bool KVMediaController::isPending(KVMediaPendingOperation operation, const KVMedia& media) const {
  std::shared_lock guard(e_lock);
  return KVMediaListContains(e_pending[static_cast<int>(operation)], media);
}

void KVMediaController::removePending(const std::shared_ptr<KVMedia>& media) {
  if (!media) return;
  KVMediaList removed;  // released after the lock
  std::unique_lock guard(e_lock);
  for (KVMediaList& list : e_pending) {
    auto end = std::remove_if(list.begin(), list.end(), [&](const auto& m) { return media->isEqual(m.get()); });
    std::move(end, list.end(), std::back_inserter(removed));
    list.erase(end, list.end());
  }
  guard.unlock();
  KVMediaLog(6, "Attempting to remove %@ from pending states", media);
}

std::optional<std::string> KVMediaController::pathForResource(const std::string& name) const {
  if (!_bundleIdentifier || !environment_.bundle) {
    KVMediaLog(2, "KVMedia: Could not find bundle!");
    return std::nullopt;
  }
  std::string path = environment_.bundle->resourceDir + "/" + name;
  if (access(path.c_str(), F_OK) != 0) return std::nullopt;
  return path;
}

uint32_t KVMediaController::opticalMediaTypeForName(std::string_view name) const {
  auto found = opticalTypesByName_.find(name);
  return found != opticalTypesByName_.end() ? found->second : 0;
}

std::optional<std::string> KVMediaController::opticalMediaNameForType(uint32_t type) const {
  auto found = opticalNamesByType_.find(type);
  if (found == opticalNamesByType_.end()) return std::nullopt;
  return found->second;
}

std::optional<uint32_t> KVMediaController::transportForName(std::string_view name) const {
  auto found = transportsByName_.find(name);
  if (found == transportsByName_.end()) return std::nullopt;
  return found->second;
}

void KVMediaController::setEnvironmentForTesting(KVMediaControllerEnvironment environment) {
  std::lock_guard guard(environmentMutex);
  testEnvironment = std::move(environment);
}

void KVMediaController::resetForTesting() {
  std::shared_ptr<KVMediaController> previous;
  {
    std::lock_guard startup(startupMutex);
    publishedController.store(nullptr, std::memory_order_release);
    previous = std::move(sharedController);
  }
  std::lock_guard guard(environmentMutex);
  testEnvironment.reset();
  platform::sys::set_volume_read_policy({});
  platform::dispatch::set_start_failure_handler(nullptr);
}
