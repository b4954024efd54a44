// media/registry/: the registry that keeps the media up to date, and what runs on its threads and
// queues (the disk-event monitor, the event source, the disk service's operations, the posting of
// notices). It may use the medium (media/medium/), the extensions (media/extensions/), platform/
// and foundation/, never the tool's view (media/tool_view/).
//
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
// (media_controller_volumes.cpp), the boot medium (media_controller_boot.cpp), SMART status
// (media_controller_smart.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/shared_timed_mutex.h"
#include "media/medium/media.h"
#include "media/registry/media_event_source.h"
#include "media/registry/retry_delay.h"
#include "media/medium/media_name_tables.h"
#include "media/medium/media_notifications.h"
#include "media/medium/media_provider.h"
#include "media/medium/media_services.h"
#include "platform/clock.h"
#include "platform/disk_manager_service.h"
#include "platform/diskarb/claim_table.h"
#include "platform/diskarb/disk_operations.h"
#include "platform/dispatch/queue.h"
#include "platform/runtime/distributed_notification_center.h"
#include "platform/runtime/notification_center.h"
#include "platform/volumes/mount_record.h"
#include "media/medium/volume_attributes.h"
#include "platform/block_probe.h"
#include "platform/iokit/ata_pass_through.h"
#include "platform/iokit/registry_entry.h"
#include "platform/nvram.h"
#include "platform/dispatch/once.h"
#include "platform/runtime/condition_lock.h"
#include "platform/runtime/run_loop.h"
#include "platform/volumes/mount_record.h"
#include "platform/runtime/thread.h"
#include "platform/sys/filesystem_support.h"
#include "platform/sys/fuse_connection.h"
#include "platform/sys/mount_table.h"
#include "platform/sys/mounted_device.h"
#include "platform/sys/swap_areas.h"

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
  std::string swaps = platform::sys::default_swaps;
  // The tool is a plain program: no bundle, so no identifier and no resources.
  std::optional<KVMediaBundle> bundle;
  platform::sys::filesystem_support_sources filesystems;
  // The registry's services that media find their devices in; null: the machine's.
  std::shared_ptr<const KVIOServicePlane> ioServicePlane;
  // What the disk service does for the operations; null: this machine's.
  std::shared_ptr<platform::diskarb::DiskOperations> diskOperations;
  // The exclusive claims of media; null: a table of this machine's media.
  std::shared_ptr<platform::diskarb::ClaimTable> claims;
  // Whether the disk service is there: without it (as in single-user mode) mounts and unmounts
  // take their manual variants.
  bool diskArbitration = true;
  // What media read of devices and volumes: labels and UUIDs (libblkid when null), and block
  // device numbers by path (stat when empty).
  std::shared_ptr<const platform::BlockProber> blockProber;
  std::function<std::optional<uint64_t>(const std::string& path)> deviceNumber;
  // The longest a probe program may run before it is killed and its probe failed.
  std::chrono::milliseconds probeTimeLimit{30000};
  // The folder of the firmware's variables (efivarfs); none there: a machine without EFI.
  std::string efivarfsRoot = platform::nvram::default_efivarfs_root;
  // Connects to the disk-manager service; null: this machine's (which has none).
  platform::diskmanager::Connector connectDiskManagerService;
  // Opens a drive for the in-process SMART query; null: SG_IO on the device node.
  platform::iokit::AtaPassThroughOpener ataPassThroughOpener;
  // How long a read of a mounted volume may take before the volume counts as not answering: it
  // keeps its figures, and is read again once it answers (platform/sys/volume_read.h).
  std::chrono::milliseconds volumeAnswerBound{3000};
  // How long a volume served by a FUSE server of the tool's own may leave a read unanswered
  // before that server's connection is aborted, which frees the volume and whoever waits for it.
  std::chrono::milliseconds ownServerStallLimit{60000};
  // The folder of the volume operations' records of the mounts they made: a FUSE server is the
  // tool's own when the record of its mount has the server's process-id file (they started it).
  std::string mountRecords = platform::volumes::default_record_dir;
  // Which boot this is, to tell a record of this boot from one that outlived a restart
  // (platform/volumes/mount_record.h).
  platform::volumes::boot_id_source bootId = platform::volumes::kernel_boot_id;
  // The folder of the kernel's FUSE connections (platform/sys/fuse_connection.h).
  std::string fuseConnections = platform::sys::default_fuse_connections;
};

// The environment of the tool.
KVMediaControllerEnvironment KVMediaDefaultEnvironment();

// Asked before a volume is mounted; nothing in this system sets one.
class KVMediaControllerDelegate {
 public:
  virtual ~KVMediaControllerDelegate() = default;
  // Whether the medium may be mounted.
  virtual bool allowMediaToMount(const std::shared_ptr<KVMedia>& media) = 0;
};

// The two kinds of operation that a medium may have in progress.
enum class KVMediaPendingOperation { mount = 0, unmount = 1 };

class KVMediaController final : public KVMediaServices, public std::enable_shared_from_this<KVMediaController> {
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
  std::shared_ptr<KVMedia> mediaMountedAtPath(const std::string& path) const override;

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

  // Any thread: hands the notice to postNotification on the main thread, without waiting.
  void postMediaNotification(KVMediaNotice notice) override;
  // Any thread: the same, waiting until the main thread has run postNotification (at once on
  // the main thread). A main thread that does not take it within 10 seconds is written to the
  // console (level 1) and the notice is withdrawn; the answer says whether it was posted.
  bool postMediaNotificationAndWait(KVMediaNotice notice) override;
  // Main thread. KVMediaNotificationUpdatedInfo waits 0.2 seconds, replacing a waiting equal
  // notice; any other notice goes on at once.
  void postNotification(KVMediaNotice notice);
  // Main thread. Posts the notice, unless it is about a medium that is no longer registered
  // (a notice of its disappearance always goes).
  void postDelayedNotification(const KVMediaNotice& notice);

  // ---- Media from services, and the services below and above them (media_controller_services.cpp) ----

  // The plane of the environment, else the machine's.
  std::shared_ptr<const KVIOServicePlane> ioServicePlane() const override;
  // Makes the medium of `service` from its registry properties and reads its attributes from the
  // registry (which makes and registers its parent first, when that is new); then registers and
  // announces it (KVMediaNotificationAppeared). Null, with nothing registered, when the medium
  // cannot be made (KVMediaNotificationCreationFailed with its BSD name) or its service is gone.
  std::shared_ptr<KVMedia> createMediaWithIOService(const KVIOService& service,
                                                    const platform::Dictionary& properties) override;
  // The disk service's disk of that name: nothing without the disk service (before the monitor
  // thread opens it, or in single-user mode) or when it has no such disk.
  std::optional<KVDiskArbitrationDisk> diskArbitrationDisk(std::string_view bsdName) const override;
  // For each medium of `media` (every registered one when nothing is given), the services of
  // class `className` below its own; `block` answers false to stop.
  void enumerateMedia(const std::optional<KVMediaList>& media, std::string_view className,
                      const KVIOServiceVisitor& block) const;
  // The services above the medium's own, nearest first; `block` answers true to go on upwards.
  void enumerateParentsOfMedia(const std::shared_ptr<KVMedia>& media, const KVIOServiceVisitor& block) const;

  // ---- Volume facts and probing (media_controller_volumes.cpp) ----

  // The disk service's description of medium `bsdName`: the kind, name and UUID of its volume and
  // where it is mounted (platform/diskarb/description_keys.h); nothing when it cannot be described.
  std::optional<platform::Dictionary> copyDiskDescription(const std::string& bsdName) const override;
  // Where the attributes of a mounted volume are read: this controller's mount table, sysfs and
  // descriptions.
  KVVolumeAttributeSources volumeAttributeSources() const override;
  // The mount table this controller reads.
  const std::string& mountinfo() const override { return environment_.mountinfo; }
  // The device registry's entry of medium `bsdName`, with its parents; null when there is none.
  platform::iokit::Entry ioServiceForBSDName(const std::string& bsdName) const override;
  // The probe program, the bundle's resource "dmprobe", looked up once; empty when there is none
  // (always in the tool, a plain program without a bundle).
  const std::string& probeProgramPath() const override;
  // How long a probe program may run.
  std::chrono::milliseconds probeTimeLimit() const override { return environment_.probeTimeLimit; }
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
  // The set-up: builds the tables, opens the event source, starts its monitor thread and
  // publishes the controller. Answers the shared controller, or null when a step failed.
  std::shared_ptr<KVMediaController> init();
  // Starts the disk-event monitor thread; null, told to the console, when it cannot be had.
  std::shared_ptr<platform::runtime::Thread> startMonitorThread();
  // On the main thread: the bundle identifier and the optical names.
  void readBundleOnMainThread();

  mutable korvane::shared_timed_mutex e_lock;
  std::map<std::string, std::shared_ptr<KVMedia>, std::less<>> e_media;
  KVMediaList e_pending[2];  // by KVMediaPendingOperation
  std::shared_ptr<KVMediaControllerDelegate> e_delegate;
  std::atomic<uint64_t> e_smonPollInterval{0};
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

 public:
  // ---- Disk-event monitor and event processing (media_monitor.cpp) ----
  //
  // The monitor thread gathers what the event source reports and queues it; every change of the
  // registry is made on the serial queue "kv.dm.diskeventprocessor", one item at a time, in
  // arrival order. The queue never waits for the main thread: notices go there without waiting.

  // Whether the machine runs single-user. Linux keeps no such value: always false, after a record
  // that it could not be read.
  static bool singleUserBoot();
  // The serial queue of the registry's changes, made on first use.
  std::shared_ptr<platform::dispatch::Queue> diskEventProcessor();
  // On the monitor thread, once the event source runs: opens the disk service for the
  // operations, whose completions then run on `monitorLoop`. False when there is no disk service
  // (single-user mode, or an environment without one).
  bool openDiskArbSession(std::shared_ptr<platform::runtime::RunLoop> monitorLoop);
  // Whether the disk service is open.
  bool hasDiskArbSession() const { return diskArbSession_.load(std::memory_order_acquire); }

  // Whether the discovery-done item has run: the media present at start are all registered.
  bool initialDiscoveryCompleted() const { return initialDiscoveryCompleted_.load(std::memory_order_acquire); }

  // The work items, queued from any thread in the order they are given.
  // Media that appeared or changed, by their registry properties: updateMedia.
  void queueMediaBatch(std::vector<platform::Dictionary> batch);
  // Media that went, by their registry properties (at least "BSD Name"): removeMedia.
  void queueRemovalBatch(std::vector<platform::Dictionary> batch);
  // The mount table changed: updateMountStatus.
  void queueMountRefresh();
  // A volume went from the mount table, or was unmounted: volumeDidUnmount.
  void queueVolumeGone(std::string bsdName);
  // Volumes of those devices appeared (one change of the mount table): each one's privacy from
  // the disk service, then one updateMountStatus for them all.
  void queueVolumeAppeared(std::vector<std::string> bsdNames);
  // The volume of that device has a new name: nameOfDeviceDidChangeTo.
  void queueNameChanged(std::string bsdName, std::string name);
  // The media present at start have all been queued: KVMediaNotificationInitialDiscoveryCompleted.
  void queueDiscoveryDone();

  // On the queue. Creates the media that are new and refreshes those that are registered
  // (KVMediaNotificationUpdatedInfo), then runs updateMountStatus, then discovers the backing
  // stores of the media touched and probes them (half a second late after a refresh).
  void updateMedia(const std::vector<platform::Dictionary>& batch);
  // On the queue. removeDevice for each "BSD Name", in order.
  void removeMedia(const std::vector<platform::Dictionary>& batch);
  // Takes a registered medium out of the tree, the registry and the pending lists, drops its
  // claim and announces KVMediaNotificationDisappeared; an unknown name is ignored.
  void removeDevice(const std::string& bsdName);
  void _removeMedia(const std::shared_ptr<KVMedia>& media, const std::string& bsdName);
  // Marks the media of the mounted file systems mounted (KVMediaNotificationMounted) and takes
  // them out of the pending mounts; the system disk becomes restricted (restrictSystemDisk).
  // Media missing from the table are left as they are: unmounts come through volumeDidUnmount.
  // Each volume's figures are read within the answer bound: one that does not answer keeps what
  // it had. A table that cannot be read is read again shortly after, and again, until it can.
  void updateMountStatus();
  // Marks the media of the system disk (platform/iokit/system_disk.h) restricted, each system
  // mount and swap area of `table` and the swap list with everything it lives on.
  void restrictSystemDisk(const std::vector<platform::sys::mount_entry>& table);
  // Marks the medium unmounted (KVMediaNotificationUnmounted when it was mounted) and takes it
  // out of the pending unmounts; true when it was mounted or pending, false for an unknown or
  // unmounted medium.
  bool volumeDidUnmount(const std::string& bsdName);
  // Reads the volume information of the medium afresh and posts KVMediaNotificationRenamed once.
  void nameOfDeviceDidChangeTo(const std::string& bsdName, const std::string& name);
  // A read of the volume mounted at `mountPoint` has gone unanswered for the stall limit: a
  // volume served by a FUSE server of the tool's own is freed by aborting that server's
  // connection; any other is left to whoever serves it.
  void volumeStalled(const std::string& mountPoint);

  // Any thread but the monitor's and the queue's: brings the registry's mount state up to date
  // for a caller that must see a mount made a moment ago by another program. The monitor thread
  // reads the mount table again, then the queue runs everything queued until then. Needs no main
  // thread; false when that did not finish within `timeout` (or there is no monitor thread).
  bool synchronizeMountState(platform::Clock::duration timeout);

  // ---- Disk Arbitration operations (media_disk_arbitration.cpp) ----
  //
  // Each call checks and starts the operation and answers at once: 0 (started), ENOENT (the disk
  // service has no disk of that name), EINVAL (nothing to unmount and no eject), EINPROGRESS (a
  // mount or unmount of the medium is pending) or ENOTSUP (no disk service). The outcome comes
  // later as a notification; the disk service's completions run on the monitor thread.

  // Mount options: read-only, and hidden from browsing (which Linux has no mark for).
  static constexpr uint64_t mountReadOnly = 1;
  static constexpr uint64_t mountNoBrowse = 2;
  // Unmount flags handed to the disk service.
  static constexpr int32_t unmountForce = 0x80000;
  static constexpr int32_t unmountWholeDisk = 0x1;
  // The status of the disk service's refusal (a mount not approved, a claim kept).
  static constexpr int32_t diskArbExclusiveAccess = static_cast<int32_t>(0xF8DA0004);
  static constexpr int32_t diskArbNotFound = static_cast<int32_t>(0xF8DA0006);
  // How long a mount may take before it is reported as timed out.
  static constexpr double mountTimeoutSeconds = 30.0;

  // Mounts the medium on `path` (nothing: a new folder in the media folder). A 30-second timer on
  // the calling thread's run loop reports a mount that neither finishes nor fails in time.
  int32_t mount(const std::shared_ptr<KVMedia>& media, const std::optional<std::string>& path, uint64_t options = 0);
  int32_t diskArbMount(const std::shared_ptr<KVMedia>& media, const std::optional<std::string>& path, uint64_t options);
  int32_t manualMount(const std::shared_ptr<KVMedia>& media, const std::optional<std::string>& path, uint64_t options);
  // Unmounts the medium; with `eject` on an ejectable medium, every volume of its whole disk, and
  // then ejects the disk.
  int32_t unmount(const std::shared_ptr<KVMedia>& media, bool force, bool eject);
  int32_t diskArbUnmount(const std::shared_ptr<KVMedia>& target, int32_t flags, bool eject);
  int32_t manualUnmount(const std::shared_ptr<KVMedia>& media, bool force, bool eject);
  // Starts renaming the medium's volume; false without the disk service or its disk.
  bool renameMedia(const std::shared_ptr<KVMedia>& media, const std::string& name);
  // Asks for an exclusive claim; the outcome is KVMediaNotificationClaimRequestDidComplete.
  void claimMedia(const std::shared_ptr<KVMedia>& media);
  // Gives this process's claim of the medium up.
  void releaseClaimOnMedia(const std::shared_ptr<KVMedia>& media);
  void claimDidCompleteWithDevice(const std::string& bsdName, int32_t status);
  // Whether this process gives its claim up when another owner asks for the medium.
  bool releaseClaimForDevice(const std::string& bsdName);
  // Observer of KVMediaNotificationDidReleaseClaim: probes the medium and its children again.
  void claimWasReleased(const platform::runtime::DistributedNotification& notification);
  // The mount-approval decision: the delegate's, else yes.
  bool allowMount(const std::string& bsdName);
  // The 30-second mount timer: reports the mount as timed out while it is still pending.
  void mountDidTimeOut(const std::shared_ptr<KVMedia>& media);

 private:
  // The disk service's operations and claims of this controller.
  platform::diskarb::DiskOperations& diskOperations() const;
  platform::diskarb::ClaimTable& claimTable() const;
  // On the monitor thread: the completions of the operations.
  void mountDidComplete(const std::string& bsdName, int32_t dissent);
  void unmountDidComplete(const std::string& startName, int32_t dissent, bool thenEject);
  void ejectDidComplete(const std::string& bsdName, int32_t dissent);
  void renameDidComplete(const std::string& bsdName, const std::string& name, int32_t dissent);
  // Runs `operation` on the disk service's own queue and hands its status to `completion` on the
  // monitor thread.
  void startOperation(std::function<int()> operation, std::function<void(int32_t dissent)> completion);

  // On the queue: a mount pass whose table could not be read is tried again after a while.
  void retryMountStatusLater();
  bool mountPassRetryPending_ = false;  // the queue's own
  KVRetryDelay mountPassRetry_;         // the queue's own

  std::once_flag diskEventProcessorMade_;
  std::shared_ptr<platform::dispatch::Queue> diskEventProcessor_;
  std::atomic<bool> diskArbSession_{false};
  std::atomic<bool> initialDiscoveryCompleted_{false};
  // Set once by openDiskArbSession, before diskArbSession_ is published.
  std::shared_ptr<platform::runtime::RunLoop> monitorLoop_;
  std::shared_ptr<platform::dispatch::Queue> diskArbQueue_;
  // Made by the first operation or question that needs them.
  mutable std::once_flag diskOperationsMade_;
  mutable std::shared_ptr<platform::diskarb::DiskOperations> diskOperations_;
  mutable std::shared_ptr<platform::diskarb::ClaimTable> claims_;
  platform::runtime::ObserverId claimReleaseObserver_ = 0;
 public:
  // ---- Boot medium (media_controller_boot.cpp) ----

  // The firmware variables' folder of this controller.
  const std::string& efivarfsRoot() const override { return environment_.efivarfsRoot; }
  // The boot medium of the running system: the medium mounted at "/", or for a logical root the
  // firmware's boot helper partition on a disk the root is built on. Worked out by the first
  // call (later calls wait for it), then kept even when media change; null when none was found.
  std::shared_ptr<KVMedia> possbileBootMediaForRootMedia() override;

  // ---- SMART status monitoring (media_controller_smart.cpp) ----
  //
  // A disk's status comes from the disk-manager service when there is one, else from the drive
  // itself (ATA SMART through the registry's SMART-capable ancestor). Status values: -8999 not
  // asked (a query for the disk runs, or the stored answer is fresh), -2 no SMART service, -1 the
  // query failed, 0 verified, 1 a self-test runs, 2 test aborted, 3 test interrupted, 20 to 24
  // failures (fatal, unknown, electrical, motor, read).

  // How long a query waits for the service. The service is another process that may hang; a
  // query that waited for ever would also keep its disk marked in flight for ever.
  static constexpr double SMARTReplyTimeLimitSeconds = 30.0;

  // The connection to the disk-manager service, made on first use and again after it broke;
  // null when there is no service.
  std::shared_ptr<platform::diskmanager::Connection> serviceConnection();
  // Asks for the status of the disk of `media` now; -8999 when a query for it runs already.
  int32_t SMARTStatusForMedia(const std::shared_ptr<KVMedia>& media) override;
  // The status with its severity and their texts (KVMediaKeySMARTStatus...), the user
  // information of KVMediaNotificationSMARTStatus.
  static KVMediaUserInfo SMARTStatusDescription(int32_t status);
  // Starts the monitor thread "kv.dm.SMARTmonitor", which asks every SMART-capable whole disk
  // every `milliseconds` and posts KVMediaNotificationSMARTStatus for what it finds (status 0
  // only with flag bit 0); false when the interval is 0, a monitor runs, or its thread cannot be
  // had (the console hears why).
  bool monitorSMARTStatusWithPollInterval(uint64_t milliseconds, uint32_t flags);
  // Stops the monitor after its current wait.
  void monitorSMARTStatusStop();
  // Whether a monitor thread runs.
  bool SMARTMonitorActive() const { return e_smonActive.load(std::memory_order_acquire); }
  // A SMART-capable whole disk appeared: the monitor asks at once.
  void SMARTMediaDidAppear(const platform::runtime::Notification& notification);
  // The monitor thread's body.
  void monitorSMARTStatusThread(uint32_t flags);
  // How long a stored status counts as fresh, in seconds: 300, or the monitor's interval.
  static uint32_t SMARTStalenessPeriod();

 private:
  // Observes KVMediaNotificationInitialDiscoveryCompleted once, to work the boot medium out
  // shortly after the media present at start are registered.
  void watchInitialDiscoveryForBootMedia();

  platform::dispatch::Once bootMediaOnce_;
  std::shared_ptr<KVMedia> bootMedia_;  // written once, under bootMediaOnce_
  std::atomic<platform::runtime::ObserverId> bootMediaObserver_{0};

  std::mutex serviceConnectionLock_;
  std::shared_ptr<platform::diskmanager::Connection> serviceConnection_;
  std::mutex smartInFlightLock_;
  std::set<std::string, std::less<>> smartInFlight_;  // BSD names of the disks being asked
  std::once_flag smonConditionMade_;
  std::unique_ptr<platform::runtime::ConditionLock> smonCondition_;
  std::atomic<platform::runtime::ObserverId> smonAppearedObserver_{0};
};
