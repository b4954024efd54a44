// The machine's disk events as the registry takes them: the kernel's block-device events (or,
// where they cannot be had, a look at the device list every second) for media that appear, go or
// change, and the table of mounted file systems for volumes that are mounted and unmounted. It
// runs on the disk-event monitor thread, whose run loop watches its descriptors; what it learns
// it queues on the registry's serial queue, which makes every change.
//
//   the device tracker says        queued
//   matched / refreshed            a media batch of the media's registry properties
//   terminated                     a removal batch
//   discovery completed            the discovery-done item, after the media found at start
//   a mount went                   volume gone (volumeDidUnmount) for the device it was of
//   mounts appeared                volume appeared (each one's privacy, then the mount pass)
//   only went or changed (remount) the mount pass
//
// Consecutive notices of one kind go as one batch, so the order of events is kept, and one change
// of the mount table makes one mount pass. When the devices cannot be read (out of descriptors, an
// I/O error), the media stay as they are known, the console hears it once, and the device list is
// read again shortly, until it can be; a new medium whose registry properties cannot be read, by
// the source or by the registry's queue after it, is looked at again with it. A mount table that cannot be read is read again shortly after, and
// again, until it can: its change signal has been taken, and another may never come.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "media/registry/media_event_source.h"
#include "media/registry/retry_delay.h"
#include "platform/iokit/block_device_monitor.h"
#include "platform/sys/mount_table_watcher.h"
#include "platform/sys/mounted_device.h"

class KVMediaController;

class KVMediaDiskEventSource final : public KVMediaEventSource {
 public:
  struct Parts {
    // Opens the device monitor (kernel events, or rescans only); null when even the device list
    // cannot be followed.
    std::function<std::unique_ptr<platform::iokit::BlockDeviceMonitor>()> openDevices;
    std::string mountinfo = platform::sys::default_mountinfo;
    std::string sysfsRoot = platform::sys::default_sysfs_root;
  };

  // The machine's events, with the mount table and sysfs of `mountinfo` and `sysfsRoot`.
  static std::unique_ptr<KVMediaDiskEventSource> system(const std::string& mountinfo, const std::string& sysfsRoot);

  explicit KVMediaDiskEventSource(Parts parts) : parts_(std::move(parts)) {}
  ~KVMediaDiskEventSource() override = default;

  // Opens the device monitor and the mount table. Without kernel events the console hears why
  // (level 1), and the device list is read every second instead.
  bool open() override;
  void attach(platform::runtime::RunLoop& loop) override;
  void refreshMounts() override;
  void readAgain(const std::string& bsdName) override;

 private:
  void deliver(const std::vector<platform::iokit::DeviceNotice>& notices);
  // Delivers what the device monitor found, then follows up a read of it that failed.
  void deliverDevices(const std::vector<platform::iokit::DeviceNotice>& notices);
  // Reads the devices, and the new media that could not be read, again shortly.
  void readAgainShortly();
  void rescan();
  // A scan's notices, and those of the new media whose properties could not be read before.
  std::vector<platform::iokit::DeviceNotice> rescanNotices();

  Parts parts_;
  std::unique_ptr<platform::iokit::BlockDeviceMonitor> devices_;
  std::unique_ptr<platform::sys::MountTableWatcher> mounts_;
  std::weak_ptr<KVMediaController> controller_;  // the registry owns its source
  platform::runtime::RunLoop* loop_ = nullptr;
  platform::runtime::SourceId deviceSource_ = 0;
  platform::runtime::SourceId mountSource_ = 0;
  bool readFailureReported_ = false;  // since the devices could last be read
  bool retryScheduled_ = false;
  std::set<std::string> unreadMedia_;  // matched, but their properties could not be read
  // The monitor thread's own: whether the table could not be read last time, and when to try again.
  bool mountsUnreadable_ = false;
  KVRetryDelay mountRetry_;
};
