// KVMediaController: the process-wide registry of media. It owns one KVMedia per BSD name,
// which the disk-event monitor thread and its serial queue create, update and remove; any thread
// looks media up. It also keeps the lists of media with a mount or an unmount in progress, posts
// the media notifications on the main thread, and answers the small questions media ask of their
// provider (resources of the framework's bundle, the name tables).
//
// The one controller is made by the first mediaController() call and kept for the life of the
// process. It becomes visible to other threads only once its set-up has succeeded, and before its
// monitor thread starts; a set-up that fails leaves nothing behind, and the next call tries again.
//
// Locking: e_lock guards the registry, the pending lists and the delegate: shared for reads,
// exclusive for changes, never held while a caller's test runs, while posting, or while waiting
// for the disk service. It is taken before any medium's lock, never after one.
//
// The members come in groups, each defined in a file of its own: creation and the registry
// (media_controller.cpp), the notices (media_controller_notices.cpp), volume facts and probing
// (media_controller_volumes.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/shared_timed_mutex.h"
#include "media/media.h"
#include "media/media_event_source.h"
#include "media/media_name_tables.h"
#include "media/media_notifications.h"
#include "media/media_provider.h"
#include "media/volume_attributes.h"
#include "platform/block_probe.h"
#include "platform/iokit/registry_entry.h"
#include "platform/runtime/run_loop.h"
#include "platform/sys/filesystem_support.h"
#include "platform/sys/mount_table.h"
#include "platform/sys/mounted_device.h"

// The bundle that holds the framework: its identifier and its folder of resources.
struct KVMediaBundle {
  std::string identifier;
  std::string resourceDir;
};

// What the controller takes from the machine. The tool uses KVMediaDefaultEnvironment(); tests
// give their own through KVMediaController::setEnvironmentForTesting.
struct KVMediaControllerEnvironment {
  // Makes the source of device events; without one the set-up fails.
  std::function<std::unique_ptr<KVMediaEventSource>()> makeEventSource;
  std::string mountinfo = platform::sys::default_mountinfo;
  std::string sysfsRoot = platform::sys::default_sysfs_root;
  // The tool is a plain program: no bundle, so no identifier and no resources.
  std::optional<KVMediaBundle> bundle;
  platform::sys::filesystem_support_sources filesystems;
  // What media read of devices and volumes: labels and UUIDs (libblkid when null), and block
  // device numbers by path (stat when empty).
  std::shared_ptr<const platform::BlockProber> blockProber;
  std::function<std::optional<uint64_t>(const std::string& path)> deviceNumber;
  // The longest a probe program may run before it is killed and its probe failed.
  std::chrono::milliseconds probeTimeLimit{30000};
};

// The environment of the tool.
KVMediaControllerEnvironment KVMediaDefaultEnvironment();

// The two kinds of operation that a medium may have in progress.
enum class KVMediaPendingOperation { mount = 0, unmount = 1 };

class KVMediaController final : public KVMediaProvider, public std::enable_shared_from_this<KVMediaController> {
  struct Passkey {};

 public:
  // ---- Creation and the registry (media_controller.cpp) ----

  // The shared controller, made on first use; null when its set-up failed (the next call tries
  // again). Once made, it is read without any lock.
  static std::shared_ptr<KVMediaController> mediaController();
  // The shared controller when it has been made; never makes one. Notices use it: posting
  // must not set the registry up as a side effect.
  static std::shared_ptr<KVMediaController> existingController();
  // Whether this system can mount exFAT volumes.
  static bool hasExFATSupport();

  explicit KVMediaController(Passkey, KVMediaControllerEnvironment environment);
  ~KVMediaController() override;
  KVMediaController(const KVMediaController&) = delete;
  KVMediaController& operator=(const KVMediaController&) = delete;

  size_t mediaCount() const;
  KVMediaList media() const override;
  std::shared_ptr<KVMedia> mediaWithBSDName(std::string_view bsdName) const override;
  // The media for which `test` answers true, in the order of a snapshot of media(); the test
  // runs outside the lock, so it may ask the registry itself.
  KVMediaList mediaPassingTest(const std::function<bool(const std::shared_ptr<KVMedia>&)>& test) const;
  // The media without a parent: whole disks and anything else at the top of the tree.
  KVMediaList rootMedia() const;
  KVMediaList mediaWithFSType(int32_t type) const;
  KVMediaList mediaWithIOTransportBus(uint32_t bus) const;
  // The registered medium whose file system is mounted exactly at `path` (the topmost mount
  // there); null when there is none or the mount has no device of its own.
  std::shared_ptr<KVMedia> mediaMountedAtPath(const std::string& path) const;

  std::shared_ptr<KVMediaControllerDelegate> delegate() const;
  void setDelegate(std::shared_ptr<KVMediaControllerDelegate> delegate);

  // Registers the medium under its BSD name, replacing any other of that name.
  void insertMedia(const std::shared_ptr<KVMedia>& media);
  // Takes the medium of that name out of the registry; it is returned, null when there was none.
  std::shared_ptr<KVMedia> removeMediaWithBSDName(std::string_view bsdName);

  // Puts the medium into a pending list unless it is in either already (then false).
  bool addPending(KVMediaPendingOperation operation, const std::shared_ptr<KVMedia>& media);
  // Whether the medium is in that pending list.
  bool isPending(KVMediaPendingOperation operation, const KVMedia& media) const;
  // Takes the medium out of both pending lists.
  void removePending(const std::shared_ptr<KVMedia>& media);

  // The identifier of the framework's bundle, read at creation; nothing for a plain program.
  const std::optional<std::string>& bundleIdentifier() const { return _bundleIdentifier; }
  // The path of a resource of the framework's bundle; nothing without a bundle or resource.
  std::optional<std::string> pathForResource(const std::string& name) const;

  // The name tables built at creation, read without a lock afterwards.
  // An optical kind's type code; 0 for an unknown kind.
  uint32_t opticalMediaTypeForName(std::string_view name) const;
  // A type code's name; nothing for an unknown code.
  std::optional<std::string> opticalMediaNameForType(uint32_t type) const;
  // The transport bits of an interconnect or location name; nothing for an unknown name.
  std::optional<uint32_t> transportForName(std::string_view name) const;

  // The disk-event monitor thread's body: attaches the event source and serves the thread's run
  // loop for the rest of the process.
  void processDiskNotifications();

  // ---- Notices (media_controller_notices.cpp) ----

  // Main thread. KVMediaNotificationUpdatedInfo waits 0.2 seconds, replacing a waiting equal
  // notice; any other notice goes on at once.
  void postNotification(KVMediaNotice notice);
  // Main thread. Posts the notice, unless it is about a medium that is no longer registered
  // (a notice of its disappearance always goes).
  void postDelayedNotification(const KVMediaNotice& notice);

  // ---- Volume facts and probing (media_controller_volumes.cpp) ----

  // The disk service's description of medium `bsdName`: the kind, name and UUID of its volume and
  // where it is mounted (platform/diskarb/description_keys.h); nothing when it cannot be described.
  std::optional<platform::Dictionary> copyDiskDescription(const std::string& bsdName) const;
  // Where the attributes of a mounted volume are read: this controller's mount table, sysfs and
  // descriptions.
  KVVolumeAttributeSources volumeAttributeSources() const;
  // The mount table this controller reads.
  const std::string& mountinfo() const { return environment_.mountinfo; }
  // The device registry's entry of medium `bsdName`, with its parents; null when there is none.
  platform::iokit::Entry ioServiceForBSDName(const std::string& bsdName) const;
  // The probe program, the bundle's resource "dmprobe", looked up once; empty when there is none
  // (always in the tool, a plain program without a bundle).
  const std::string& probeProgramPath() const;
  // How long a probe program may run.
  std::chrono::milliseconds probeTimeLimit() const { return environment_.probeTimeLimit; }
  // Probes each medium (KVMedia::probe) in the byte order of their BSD names, on the calling thread.
  void probeMedia(KVMediaList media) const;
  // The same on a global queue of background priority; returns at once.
  void probeMediaInBackground(KVMediaList media) const;

  // ---- For tests ----

  // The environment of every controller made from now on (the default one when never set).
  static void setEnvironmentForTesting(KVMediaControllerEnvironment environment);
  // Forgets the shared controller. No other thread may be using it.
  static void resetForTesting();

 private:
  // The set-up: builds the tables, opens the event source, publishes the controller and starts
  // its monitor thread. Answers the shared controller, or null when a step failed.
  std::shared_ptr<KVMediaController> init();
  // On the main thread: the bundle identifier and the optical names.
  void readBundleOnMainThread();

  mutable korvane::shared_timed_mutex e_lock;
  std::map<std::string, std::shared_ptr<KVMedia>, std::less<>> e_media;
  KVMediaList e_pending[2];  // by KVMediaPendingOperation
  std::shared_ptr<KVMediaControllerDelegate> e_delegate;
  uint64_t e_smonPollInterval = 0;
  std::atomic<bool> e_smonActive{false};
  std::optional<std::string> _bundleIdentifier;

  const KVMediaControllerEnvironment environment_;
  std::unique_ptr<KVMediaEventSource> eventSource_;
  KVMediaNameToNumber opticalTypesByName_;
  KVMediaNumberToName opticalNamesByType_;
  KVMediaNameToNumber transportsByName_;

  // UpdatedInfo notices waiting on the main run loop; the main thread alone touches them.
  struct WaitingNotice {
    KVMediaNotice notice;
    platform::runtime::TimerId timer;
    uint64_t ticket;  // tells the delayed post which notice is its own
  };
  std::vector<WaitingNotice> waitingNotices_;
  uint64_t lastTicket_ = 0;

  // The probe program's path, looked up by the first probe.
  mutable std::once_flag probeProgramLookup_;
  mutable std::string probeProgramPath_;
};
