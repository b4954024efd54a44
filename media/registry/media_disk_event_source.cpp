#include "media/registry/media_disk_event_source.h"

#include <set>

#include "foundation/log.h"
#include "media/registry/media_controller.h"
#include "media/medium/media_log.h"
#include "platform/sys/mounted_device.h"

namespace {

using platform::iokit::DeviceNotice;

}  // namespace

std::unique_ptr<KVMediaDiskEventSource> KVMediaDiskEventSource::system(const std::string& mountinfo,
                                                                       const std::string& sysfsRoot) {
  Parts parts;
  parts.openDevices = [sysfsRoot] {
    return platform::iokit::BlockDeviceMonitor::open_system(platform::iokit::SysfsReader(sysfsRoot));
  };
  parts.mountinfo = mountinfo;
  parts.sysfsRoot = sysfsRoot;
  return std::make_unique<KVMediaDiskEventSource>(std::move(parts));
}

bool KVMediaDiskEventSource::open() {
  devices_ = parts_.openDevices ? parts_.openDevices() : nullptr;
  if (!devices_) {
    KVLogError("%s: Cannot read the machine's list of disks", "KVMediaController");
    return false;
  }
  if (devices_->needs_rescans()) {
    KVLogError("Cannot receive the kernel's device events (%s); looking for disks every %d ms instead",
               devices_->source_error().message().c_str(),
               static_cast<int>(platform::iokit::BlockDeviceMonitor::rescan_interval.count()));
  }
  std::error_code ec;
  mounts_ = platform::sys::MountTableWatcher::open(ec, parts_.mountinfo.c_str());
  if (!mounts_) {
    KVLogError("%s: Cannot read the table of mounted file systems (%s)", "KVMediaController", ec.message().c_str());
    devices_.reset();
    return false;
  }
  return true;
}

void KVMediaDiskEventSource::attach(platform::runtime::RunLoop& loop) {
  std::shared_ptr<KVMediaController> controller = KVMediaController::existingController();
  if (!controller || !devices_) return;
  controller_ = controller;
  loop_ = &loop;
  controller->diskEventProcessor();

  // The media present now, as one batch, then the disk service, then the end of the discovery:
  // every Appeared notice of the media found at start reaches observers before that end.
  std::vector<DeviceNotice> found = devices_->discover();
  std::vector<DeviceNotice> start;
  bool completed = false;
  for (DeviceNotice& notice : found) {
    if (notice.kind == DeviceNotice::Kind::discovery_completed) {
      completed = true;
    } else {
      start.push_back(std::move(notice));
    }
  }
  deliverDevices(start);
  controller->queueRemovalBatch({});

  if (devices_->needs_rescans()) {
    loop.perform_after(platform::iokit::BlockDeviceMonitor::rescan_interval, [this] { rescan(); }, this, "rescan");
  } else {
    deviceSource_ =
        loop.add_descriptor_source(devices_->descriptor(), POLLIN, [this](short) { deliverDevices(devices_->read_events()); });
  }
  // Without the disk service nobody reports mounts and unmounts: the mount state then changes
  // only with the mount pass after each media batch.
  if (controller->openDiskArbSession(platform::runtime::RunLoop::current())) {
    mountSource_ = loop.add_descriptor_source(mounts_->descriptor(), platform::sys::MountTableWatcher::poll_events,
                                              [this](short) { refreshMounts(); });
  }
  if (completed) controller->queueDiscoveryDone();
}

void KVMediaDiskEventSource::rescan() {
  deliverDevices(rescanNotices());
  loop_->perform_after(platform::iokit::BlockDeviceMonitor::rescan_interval, [this] { rescan(); }, this, "rescan");
}

std::vector<DeviceNotice> KVMediaDiskEventSource::rescanNotices() {
  std::vector<DeviceNotice> notices = devices_->rescan();
  for (const std::string& name : unreadMedia_)
    if (devices_->knows(name)) notices.push_back({DeviceNotice::Kind::matched, name});
  unreadMedia_.clear();
  return notices;
}

void KVMediaDiskEventSource::deliverDevices(const std::vector<DeviceNotice>& notices) {
  deliver(notices);
  const std::error_code& failure = devices_->read_failure();
  if (!failure) readFailureReported_ = false;
  if (failure && !readFailureReported_) {
    readFailureReported_ = true;
    KVLogError("Cannot read the machine's devices (%s); the media stay as they were and the devices are read again",
               failure.message().c_str());
  }
  if (failure || !unreadMedia_.empty()) readAgainShortly();
}

void KVMediaDiskEventSource::readAgain(const std::string& bsdName) {
  if (!loop_) return;
  loop_->post([this, bsdName] {
    unreadMedia_.insert(bsdName);
    readAgainShortly();
  });
}

void KVMediaDiskEventSource::readAgainShortly() {
  // Without kernel events the list is read again every second anyway.
  if (retryScheduled_ || devices_->needs_rescans() || !loop_) return;
  retryScheduled_ = true;
  loop_->perform_after(
      platform::iokit::BlockDeviceMonitor::retry_interval,
      [this] {
        retryScheduled_ = false;
        deliverDevices(rescanNotices());
      },
      this, "retry");
}

void KVMediaDiskEventSource::deliver(const std::vector<DeviceNotice>& notices) {
  std::shared_ptr<KVMediaController> controller = controller_.lock();
  if (!controller) return;
  const std::shared_ptr<const KVIOServicePlane> plane = controller->ioServicePlane();
  std::vector<platform::Dictionary> batch;
  bool removals = false;
  auto flush = [&] {
    if (batch.empty()) return;
    if (removals) {
      controller->queueRemovalBatch(std::move(batch));
    } else {
      controller->queueMediaBatch(std::move(batch));
    }
    batch.clear();
  };
  for (const DeviceNotice& notice : notices) {
    if (notice.kind == DeviceNotice::Kind::discovery_completed) {
      flush();
      controller->queueDiscoveryDone();
      continue;
    }
    const bool removal = notice.kind == DeviceNotice::Kind::terminated;
    if (removal != removals) flush();
    removals = removal;
    unreadMedia_.erase(notice.name);
    if (removal) {
      batch.push_back({{std::string(KVMediaBSDNameProperty), notice.name}});
      continue;
    }
    // The registry's properties as they are now. A new medium whose properties cannot be read
    // (gone again, or a read that failed) is looked at again with the next scan, while the device
    // monitor still knows it; a known one stays as it was.
    const KVIOService service = plane->serviceForBSDName(notice.name);
    if (!service) {
      KVMediaLog(5, "IO service entry missing device!");
      if (notice.kind == DeviceNotice::Kind::matched) unreadMedia_.insert(notice.name);
      continue;
    }
    batch.push_back(service->properties());
  }
  flush();
}

void KVMediaDiskEventSource::refreshMounts() {
  std::shared_ptr<KVMediaController> controller = controller_.lock();
  if (!controller || !mounts_) return;
  std::error_code ec;
  const platform::sys::MountTableChange change = mounts_->read_changes(ec);
  if (ec) {
    // The table's change signal has been taken: nothing but this source reads it again.
    if (!mountsUnreadable_) {
      KVLogWarning("%s: Cannot read the table of mounted file systems (%s); trying again", "KVMediaController",
                   ec.message());
    }
    mountsUnreadable_ = true;
    if (loop_ && loop_->pending_delayed(this, "mount table") == 0)
      loop_->perform_after(mountRetry_.next(), [this] { refreshMounts(); }, this, "mount table");
    return;
  }
  if (mountsUnreadable_) {
    mountsUnreadable_ = false;
    mountRetry_.reset();
    if (loop_) loop_->cancel_delayed(this, "mount table");
  }
  if (change.empty()) return;
  std::set<std::string> stillMounted;
  for (const platform::sys::mount_entry& entry : mounts_->table())
    stillMounted.insert(platform::sys::mounted_device_name(entry, parts_.sysfsRoot));
  for (const platform::sys::mount_entry& gone : change.went) {
    const std::string name = platform::sys::mounted_device_name(gone, parts_.sysfsRoot);
    // A device still mounted elsewhere (one of two bind mounts went) has not been unmounted.
    if (!name.empty() && stillMounted.count(name) == 0) controller->queueVolumeGone(name);
  }
  std::vector<std::string> appeared;
  for (const platform::sys::mount_entry& entry : change.appeared) {
    const std::string name = platform::sys::mounted_device_name(entry, parts_.sysfsRoot);
    if (!name.empty()) appeared.push_back(name);
  }
  // One pass over the mounted volumes for the whole change.
  if (appeared.empty()) {
    controller->queueMountRefresh();
  } else {
    controller->queueVolumeAppeared(std::move(appeared));
  }
}
