// media/medium/: the medium itself, KVMedia and its categories, with what both the medium and the
// registry need (the log, the name tables, the provider and services interfaces, the service
// plane, the notification names). It may use the extensions (media/extensions/), storage/ (a
// volume's own header), platform/ and foundation/; it reaches the registry only through
// KVMediaServices (media_services.h) and includes nothing of media/registry/ or media/tool_view/.
//
// KVMedia: the framework's model of one medium of the machine (a whole disk, a partition, a
// volume), identified by its BSD name, which on this system is the kernel's name (sdb, sdb1,
// loop3p2). The registry (KVMediaController) makes one per name and keeps it up to date from the
// event-processing queue; any thread reads it.
//
// State and locking. Everything a writer may change lives in `state_` and is guarded by
// `e_lock`, a reader-writer lock: readers take it shared, writers exclusively, and it is never
// held while waiting for a process, a file system or the disk service, nor while posting. The BSD
// name and the provider never change after creation and are read without it; the transport and
// optical words are atomics, read without it and stored whole by writers that hold it. The lock
// is not recursive: code that holds it never calls an accessor that takes it.
//
// Lock order: the registry's lock before any medium's lock; a medium's lock before its parent's
// (only the icon lookup holds two); never a medium's lock before the registry's.
//
// The class is one class, but its members come in groups, each defined in a file of its own:
// the object itself (media.cpp), the plain accessors (media_accessors.cpp), the tree and its
// notices (media_tree.cpp), the icon (media_icon.cpp).
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include "foundation/shared_timed_mutex.h"
#include "media/medium/io_service_plane.h"
#include "media/medium/media_icon.h"
#include "media/medium/media_notifications.h"
#include "media/medium/media_provider.h"
#include "media/medium/media_set.h"
#include "media/medium/media_volume_info.h"
#include "platform/cf/url.h"
#include "platform/sys/mounted_file_system.h"
#include "platform/value.h"

namespace KV {
struct PersistentIdentifierSource;
}

// A value of a medium's key-value store: a property value, or a set of media (the backing store).
using KVMediaStoreValue = std::variant<platform::Value, KVMediaSet>;
using KVMediaStore = std::map<std::string, KVMediaStoreValue, std::less<>>;

// Keys of the key-value store.
inline constexpr std::string_view KVMediaSuppressGUIKey = "kvSupressGUI";
inline constexpr std::string_view KVMediaPersistentIDKey = "$persistantID$";
inline constexpr std::string_view KVMediaSerialNumberKey = "e_SerialNumber_";
inline constexpr std::string_view KVMediaDeviceSerialNumberKey = "e_DeviceSerialNumber_";
inline constexpr std::string_view KVMediaBackingStoreKey = "e_backingStore_";
inline constexpr std::string_view KVMediaAPFSRefContainerKey = "e_APFSRefContainer_";
inline constexpr std::string_view KVMediaProbedNameKey = "KVMediaProbedNameKey";
inline constexpr std::string_view KVMediaStatisticsKey = "Statistics";
inline constexpr std::string_view KVMediaRAIDUUIDKey = "raiduuid";
inline constexpr std::string_view KVMediaCoreStorageGroupUUIDKey = "com.apple.corestorage.lvg.uuid";
inline constexpr std::string_view KVMediaSDCardDiscoveryKey = "e_sdcard_";
inline constexpr std::string_view KVMediaIPodDiscoveryKey = "e_ipod_";

// What a mount of a medium's file system is recorded from.
using KVMediaMountRecord = platform::sys::mounted_file_system;

// Registry property names that the object itself reads.
inline constexpr std::string_view KVMediaBSDNameProperty = "BSD Name";

class KVMedia final : public std::enable_shared_from_this<KVMedia> {
  struct Passkey {};

 public:
  // ---- The object (media.cpp) ----

  // A new medium from its registry properties, kept by `provider` (the registry passes itself).
  // Its BSD name is the properties' "BSD Name" (none when absent); it is handled through Disk
  // Arbitration and its file system is unknown until the mount state or a probe says otherwise.
  static std::shared_ptr<KVMedia> initWithIORegProperties(const platform::Dictionary& properties,
                                                          std::weak_ptr<KVMediaProvider> provider);

  KVMedia(Passkey, std::string bsdName, std::weak_ptr<KVMediaProvider> provider);
  ~KVMedia();
  KVMedia(const KVMedia&) = delete;
  KVMedia& operator=(const KVMedia&) = delete;

  // The hash of the BSD name.
  size_t hash() const;
  // True for the same object, else whether both have the same BSD name; false for null and for
  // two media without a name.
  bool isEqual(const KVMedia* other) const;
  // The BSD names in numeric order (disk2 before disk10); equivalent for the same object.
  std::weak_ordering compare(const KVMedia& other) const;
  // "<NAME (w), 0x...>": the BSD name, 'w' when the device takes writes ('r' otherwise), the
  // object's address. It takes the lock shared, so a record that names the medium is written
  // only once the lock has been released.
  std::string description() const;

  // For other parts of the framework that read several values at once: takes the lock
  // exclusively or shared. unlock releases it in either mode.
  void lock(bool exclusive) const;
  void unlock() const;

  // The key-value store, for everything that has no field of its own. A missing key reads as
  // nothing; storing nothing removes the key.
  std::optional<KVMediaStoreValue> valueForUndefinedKey(std::string_view key) const;
  void setValueForUndefinedKey(std::optional<KVMediaStoreValue> value, std::string_view key);
  // A copy of the whole store, taken under the lock.
  KVMediaStore internalState() const;

  // Any object a client attaches to the medium.
  std::shared_ptr<void> representedObject() const;
  void setRepresentedObject(std::shared_ptr<void> object);

  // ---- Plain accessors (media_accessors.cpp) ----

  // The BSD name; empty when the medium has none.
  const std::string& bsdName() const { return e_bsdName; }
  // The device node; nothing without a BSD name. Linux has one node for both.
  std::optional<std::string> devicePath() const;
  std::optional<std::string> rawDevicePath() const;

  std::optional<std::string> ioRegistryName() const;
  std::optional<std::string> vendorName() const;
  std::optional<std::string> modelName() const;
  std::optional<std::string> preferredName() const;
  // For a disk image: the path of its image file.
  std::optional<std::string> virtualLocation() const;

  // Byte size: the device's, or while mounted the file system's.
  uint64_t size() const;
  // The file system's block size while mounted, else the device's.
  uint32_t blockSize() const;
  // The file system's block count; when that is 0, the device's size in device blocks (0 when
  // the device block size is 0).
  uint64_t blockCount() const;
  // The file-system type code (KVMediaFSType).
  int32_t fsType() const;
  // The name that users see for fsType(); nothing for a code without one.
  std::optional<std::string> volumeFormatName() const;
  // The mount point; nothing when not mounted.
  std::optional<std::string> mountPoint() const;
  // A folder URL of the mount point; null when not mounted.
  platform::cf::Ref<platform::cf::URL> mountURL() const;

  // The transport word's attachment (KVMediaTransport) and bus bits, and the bus's name.
  uint32_t transportType() const;
  uint32_t transportBus() const;
  std::string transportName() const;
  uint32_t opticalMediaType() const;

  bool usesDiskArb() const;
  bool isMounted() const;
  // Whether the device takes writes.
  bool isMediaWritable() const;
  bool isEjectable() const;
  bool isWholeDisk() const;
  bool isLeafDisk() const;
  bool isOptical() const;
  bool canMount() const;
  bool hasPermissions() const;
  // While mounted, whether the volume takes writes; otherwise whether the device does.
  bool isWritable() const;
  bool isSolidState() const;
  bool hasSparseBackingStore() const;
  bool isDrobo() const;
  bool isCoreStorageMember() const;
  bool isEncrypted() const;
  bool isFileVault2Volume() const;
  bool APFSMember() const;
  bool APFSReferenceContainer() const;
  bool restrictedDevice() const;
  // The APFS role bits shifted down: 4 Preboot, 8 Recovery, 16 VM; 0 for none.
  uint32_t APFSRoles() const;
  bool isLogicalVolume() const;
  bool logicalDevice() const;
  bool volumesUseSharedStoragePool() const;
  bool hasJournal() const;
  bool isJournaled() const;
  bool isCaseSensitive() const;
  bool isCasePreserving() const;
  bool hasSparseFiles() const;
  bool canAccessRawDevice() const { return true; }
  bool canAccessMountPoint() const { return true; }

  // The registry that keeps the medium; null once it is gone.
  std::shared_ptr<KVMediaProvider> provider() const { return e_provider.lock(); }

  // ---- The tree and its notices (media_tree.cpp) ----

  // The parent medium; null for a root.
  std::shared_ptr<KVMedia> parent() const;
  // A copy of the children; nothing when no child was ever added.
  std::optional<KVMediaList> children() const;
  uint64_t childCount() const;
  // Adds a child (or replaces the entry with the same BSD name, which is logged) and announces
  // it on the main thread with KVMediaNotificationChildChange {"add": child}.
  void addChild(const std::shared_ptr<KVMedia>& child);
  // Removes the child with that BSD name and announces it with {"remove": child}; an absent
  // child is only logged.
  void remChild(const std::shared_ptr<KVMedia>& child);
  // The root ancestor; the medium itself when it has no parent.
  std::shared_ptr<KVMedia> progenitor() const;
  // The children followed by the logical volumes; one level deep.
  KVMediaList descendants() const;
  // The medium followed by descendants().
  KVMediaList selfAndDescendants() const;
  // The stored backing store; else the parent; else the medium itself.
  KVMediaSet physicalBackingStore() const;
  // The logical volumes that live on this medium; nothing when none.
  std::optional<KVMediaSet> logicalVolumes() const;
  // Main thread. Posts `name` with the medium as object and the user information, if any.
  void postNotification(std::string_view name, std::optional<KVMediaUserInfo> userInfo = std::nullopt) const;

  // ---- The icon (media_icon.cpp) ----

  // The medium's icon: inherited from the parent, else loaded through the icon cache; null
  // when there is none (always, in a process without an image class).
  std::shared_ptr<KVMediaImage> icon();

  // ---- Medium properties and mount state (media_properties.cpp) ----

  // A medium that knows only its BSD name, for a device that the disk service asks about before
  // the registry has reported it; every other value is zero (it is not even marked as handled
  // through the disk service).
  static std::shared_ptr<KVMedia> initWithDeviceName(const std::string& bsdName,
                                                     std::weak_ptr<KVMediaProvider> provider);
  // Takes the medium's registry properties and derives from them the size, the device block
  // size, the attribute bits that follow from the content and the flags, the RAID and
  // logical-volume memberships, encryption, case sensitivity, the volume roles and the UUID.
  // Properties equal to the stored ones change nothing. The cached SMART service is dropped
  // either way: the device behind the medium may have changed.
  void updateProperties(const platform::Dictionary& properties);
  // Records the mount of the medium's file system (`record`) or its unmount (null). Only the
  // change from unmounted to mounted loads the custom volume icon and posts
  // KVMediaNotificationMounted, only the reverse posts KVMediaNotificationUnmounted; a record
  // while mounted refreshes the figures silently, and one without figures (the file system did not
  // answer) keeps those it has. An unmount of a medium that is not mounted changes nothing.
  void setIsMounted(const KVMediaMountRecord* record);
  // The icon description ("CFBundleIdentifier", "IOBundleResourceFile"); nothing when none.
  std::optional<platform::Dictionary> iconDescription() const;

  // ---- Transport, identity and parent from the registry (media_transport.cpp) ----

  // Reads from the registry what the medium's own properties do not say: how the device is
  // attached (the transport word), its registry name, vendor, model and serial numbers, the image
  // file of a disk image, solid state, optical kind, privacy, the icon description, and its parent
  // medium (made through the provider when not yet registered), to whose children it is moved.
  // False, with the medium unchanged, when the service is gone: null, or a medium whose chain of
  // parents ends before it reaches a medium.
  bool updateAttributesFromIOService(const KVIOService& service);
  // The nearest ancestor of `service` of class `className`, at most 10 levels up; null when none
  // (logged). `error` receives the last return code: KVIOReturnNoDevice when the chain ended.
  KVIOService copyParentForIOService(const KVIOService& service, std::string_view className,
                                     uint32_t* error = nullptr) const;
  // The medium's own service; null when the registry has none for its BSD name.
  KVIOService copyIOService() const;
  // The block storage driver above the medium, which keeps its I/O statistics; null when none.
  KVIOService copyIOStatisticsProvider() const;
  // The nearest ancestor that can report the drive's SMART state; null when none.
  KVIOService copySMARTIOService() const;

  // ---- Claims, privacy and restriction (media_claims.cpp) ----

  // Whether this process holds the medium exclusively.
  bool claimedByApplication() const;
  // Whether the medium is held: its parent (and so its whole disk) is, this process holds it, or
  // the disk service knows a claim on it.
  bool claimedExclusive() const;
  void setClaimedExclusive(bool claimed);
  // Takes the disk service's word on privacy; nothing happens without a session or a disk.
  void setPrivateUsingDiskArb();
  void setPrivateWithDiskRef(const KVDiskArbitrationDisk& disk);
  // Makes the medium and, when anything changed, its children private for the reasons in
  // `requirements` (attribute bits, with the private bit added), or public again; privacy given
  // for several reasons goes only when all of them are taken back. Takes one medium's lock at a
  // time.
  void setPrivate(bool isPrivate, uint64_t requirements);
  // The media this one lives on: its parents up to the whole disk, and the media its backing
  // store is built on with their parents, following backing stores of backing stores; never the
  // medium itself.
  KVMediaSet ancestors() const;
  // Marks the medium and all its ancestors restricted: never to be probed or offered.
  void setRestrictedDeviceAndAncestors();
  // Takes the mounted volume's own icon as the medium's icon; false, changing nothing, when the
  // medium is not mounted or the volume shows no icon (always, in a process without an image
  // class).
  bool loadCustomVolumeIcon();
  // The service that reports the drive's SMART state, once one was stored; null before.
  KVIOService SMARTService() const;
  // Stores the service unless one is stored already.
  void setSMARTService(const KVIOService& service);
  bool isSMART() const;
  // Marks the medium as without SMART state, unless a SMART service is stored.
  void setNotSMART();

  // ---- Backing stores and device discovery (media_backing_stores.cpp) ----

  // Finds, once, the media a logical device is built on and stores them under
  // KVMediaBackingStoreKey; then runs the card-reader and portable-player discoveries. Posts
  // KVMediaNotificationUpdatedInfo unless the store was already known and neither discovery ran.
  void discoverBackingStore();
  // The media that hold the container of a volume-pool device; nothing when none is registered.
  std::optional<KVMediaSet> discoverAPFSBackingStore() const;
  // The physical volumes of a logical volume group that are registered, each given its volume and
  // group identifiers; nothing when none.
  std::optional<KVMediaSet> discoverCSBackingStore(const KVIOService& service) const;
  // The registered media of a RAID set or mapped device: the devices the kernel builds it on;
  // nothing when none.
  std::optional<KVMediaSet> discoverAppleRAIDBackingStore(const KVIOService& service) const;
  // The registered media that the service's provider list names; nothing when none.
  std::optional<KVMediaSet> discoverSoftRAIDBackingStore(const KVIOService& service) const;
  // Once per internal whole disk: a disk behind a memory card slot takes the card transport, and
  // so do its children. True when the discovery ran now.
  bool performAppleCardReaderDiscovery();
  // Once per external whole disk: a disk behind a USB device whose product is "iPod" is marked
  // as one. True when the discovery ran now.
  bool performAppleiPodDiscovery();

  // ---- Volume information and sizes (media_volume_info.cpp) ----

  // Reads what the volume says about itself: its name, file and folder counts, free space,
  // format capabilities and HFS+ variant while mounted; its name from the disk service's
  // description otherwise. With `useCache`, at most once every five seconds. 0 when fresh or
  // read; 22 when nothing could be read (not mounted, and no description); -1 when the mounted
  // volume could not be read at all.
  // A read that finds another name than the one clients were shown (knownVolumeName) posts
  // KVMediaNotificationRenamed after the update: Linux tells nobody of a label that another
  // program changed, so every read, whoever asks for it, is the moment to notice. A volume whose
  // name nobody was shown yet has not been renamed for anyone; a mounted volume that names itself
  // nothing could not be read, and keeps its name unannounced.
  int32_t fsInfoUsingCache(bool useCache);
  // The same, but a new name is only told in `renamed`, for the caller to announce after the
  // notices that must come first (a mount before the name it brought).
  int32_t fsInfoUsingCache(bool useCache, bool& renamed);
  // fsInfoUsingCache(true).
  int32_t fsInfo();
  // fsInfoUsingCache(false), its status dropped.
  void refreshFSInfo();
  // The volume's name as read last, else the probe's, else read afresh; nothing when it has none.
  std::optional<std::string> volumeName();
  // The volume's name as read last, else the probe's, without reading anything: what clients
  // have been shown. Nothing when no name has been read yet.
  std::optional<std::string> knownVolumeName() const;
  // After fsInfo(): the bytes available to users, the files and the folders of the mounted volume.
  uint64_t availableSize();
  uint64_t fileCount();
  uint64_t dirCount();
  // The device's byte size, its size in device blocks (0 when the block size is 0) and its block
  // size, from its registry properties.
  uint64_t deviceSize() const;
  uint64_t devBlockCount() const;
  uint32_t devBlockSize() const;
  // The file system's geometry: the probe's answer, else while mounted the mount's; 0 when unknown.
  uint64_t fsBlockCount() const;
  uint64_t fsFreeBlockCount() const;
  uint32_t fsBlockSize() const;
  // size() less the file system's free bytes; 0 when these are more than the size.
  uint64_t deviceUsedSize() const;
  // The bytes in use: the mounted volume's own figure, else deviceUsedSize().
  uint64_t usedSize() const;
  // Capacity, available, used and purgeable bytes: the mounted volume's, else from the device's
  // size and deviceUsedSize().
  KVMediaSpaceInfo space() const;
  // size() for people ("1.5 GB").
  std::string prettySize() const;
  // The volume UUID in the disk service's description; nothing without one.
  std::optional<std::string> copyUUID() const;
  // The volume UUID: the one known, else copyUUID() (then kept).
  std::optional<std::string> uuidString();
  // The I/O counters of the medium's disk (its storage driver's "Statistics"), with the time it
  // was attached for a disk that cannot be ejected; cached for one second. Nothing when unknown.
  std::optional<platform::Dictionary> ioStatistics();

  // ---- Classification and predicates (media_classification.cpp) ----

  // The registry's "Content" and "Content Hint", a partition type GUID turned into its content
  // name ("Apple_HFS"); any other value as it is; "" when there is none.
  std::string content() const;
  std::string contentHint() const;
  // What the file system is, from its type code; a medium marked as holding nothing mountable
  // holds none of them (isExtFS and APFS aside, which do not ask).
  bool hasFileSystem() const;
  bool APFS() const;
  bool isHFS() const;
  bool isHFSPlus() const;
  bool isWindowsFS() const;
  bool isExtFS() const;
  // Partitions by their content: a hidden HFS+ partition, an EFI system partition, a boot helper.
  bool isHiddenHFS() const;
  bool isEFI() const;
  bool isAppleBoot() const;
  // The registry says the medium can be removed from its drive.
  bool isRemovable() const;

  // Where the volume is: the system's root, the file system of the running program, the one of
  // the user's home folder. canUnmount: none of these.
  bool isRoot() const;
  bool isAppRoot() const;
  bool isAppRootExclusive() const;
  bool isHomeFolder() const;
  bool canUnmount() const;
  // The same asked of the medium and its descendants; the first that answers yes decides.
  bool containsBoot() const;
  bool containsRoot() const;
  bool containsMountedVolumes() const;
  bool containsUnmountableVolumes() const;
  bool containsHomeFolder() const;

  // Whether the medium is to be hidden from users: an APFS service volume, an APFS store, an EFI
  // or boot helper partition, or one marked so (setSuppressedUI).
  bool suppressedUI() const;
  void setSuppressedUI(bool suppressed);
  // Hidden, or mounted so that users should not browse it (a bind mount), or a read-only root.
  bool isFilesystemPrivate() const;
  // A volume to show users: a file system that is not private, or one still unidentified that can
  // be mounted.
  bool userAccessible() const;
  // The media of the list that are userAccessible, in order.
  static KVMediaList userVolumes(const KVMediaList& media);
  // userVolumes of the children when there are any; else the medium itself when it is user
  // accessible; else nothing.
  std::optional<KVMediaList> userAccessibleVolumes() const;
  // The children that hold the system's own volumes: APFS service volumes, EFI and boot helper
  // partitions, recovery volumes.
  KVMediaList reservedVolumes() const;
  // The medium that stands for this one: its single user volume, else itself.
  std::shared_ptr<KVMedia> volumeProxy() const;
  std::shared_ptr<KVMedia> displayProxy() const;
  // The medium that stands for the storage of this one's user volumes: the only one, their common
  // parent, or itself.
  std::shared_ptr<KVMedia> storageProxy() const;
  // The volume's name; without one the registry name of a whole disk, the BSD name of any other.
  std::optional<std::string> displayName();

  // Guesses about the device and what it holds.
  bool isTargetDiskModeDevice() const;
  bool isPossibleTargetDiskModeDevice() const;
  bool isPossibleOSXRecoveryVolume() const;
  bool isPossibleOSXFusionDrive() const;
  bool isPossibleOSXInstallerVolume() const;
  bool isPossibleTimeMachineVolume() const;
  bool isPossibleCameraCard() const;
  bool isPossibleiPod() const;
  bool isDiskImage() const;
  bool isRAMDisk() const;
  // A disk image whose image file lies on a volume that is not one of the registered media.
  bool isDiskImageAttachedFromNetwork() const;
  bool isRAIDMember() const;

  // The maker's own volumes, by their marker files. A null URL (a medium that is not mounted)
  // carries no marker; the root volume is never an application distribution disk.
  static bool isKorvaneAppDistributionDiskAtMountedURL(const platform::cf::URL* url);
  static bool isKorvaneRecoveryVolumeAtMountedURL(const platform::cf::URL* url);
  static bool isKorvaneBackupAtURL(const platform::cf::URL* url);
  bool isKorvaneAppDistributionDisk() const;
  bool isKorvaneRecoveryVolume() const;
  // A backup volume that is not also a recovery volume.
  bool isKorvaneBackupVolume() const;

  // ---- File-system probing (media_probing.cpp) ----

  // Whether the probe program may look at the medium at all: not for disk images and optical discs.
  bool shouldProbe_() const;
  // Runs the probe program on the medium and answers what it printed (nothing without a program,
  // for a medium not to probe, or when the program failed or printed no dictionary). An exit
  // status of 1 or 13 marks the medium restricted. Throws std::invalid_argument for a medium
  // without BSD name and std::runtime_error when the program cannot be started.
  std::optional<platform::Dictionary> runProbe();
  // Probes the medium unless it is restricted, a probe of it runs already, or (unless `force`) it
  // is private, claimed or holds nothing to mount; takes the answer into the medium and posts
  // KVMediaNotificationProbed and KVMediaNotificationUpdatedInfo.
  void probe(bool force);
  // probe(false) and probe(true), while the medium is registered with its provider.
  void probe();
  void forceProbe();
  // probe(true) of each child, while the medium is registered.
  void forceProbeChildren();
  // What the last probe answered: an HFS+ volume wrapped in an HFS one, locked by its device or
  // by itself, blessed (bootable). No while no probe answered.
  bool isEmbeddedHFSPlus() const;
  bool lockedByHardware() const;
  bool lockedBySoftware() const;
  bool isBlessed() const;

  // ---- Persistent identifier (media_persistent_id.cpp) ----

  // Computes the identifier that stays the same when the drive comes back under another device
  // name (persistent_identifier_digest.h), stores it under KVMediaPersistentIDKey and answers it.
  std::string generatePersistentID();
  // The stored identifier; generated when none is stored yet.
  std::string persistentID();
  // The device's serial number; nothing when it reports none.
  std::optional<std::string> serialNumber() const;
  // After a successful probe: a new identifier for the medium, and for each child that had one;
  // a child whose identifier changed is announced again (KVMediaNotificationProbed).
  void probeDidFinish();
  // The first registered medium whose stored identifier is `identifier`; none is generated for
  // the search. Null when none matches.
  static std::shared_ptr<KVMedia> mediaWithPersistentID(std::string_view identifier);

  // ---- Boot media, URL lookup and placeholder media (media_boot.cpp) ----

  // The registered medium whose volume holds the file of `url` (for a file that does not exist,
  // the volume of its folder); null when that volume is no registered medium.
  static std::shared_ptr<KVMedia> mediaForURL(const platform::cf::URL& url);
  // The medium the firmware's boot-device variable names. Without the firmware's variable store
  // (a machine without EFI) null; when the variable names no registered medium, the medium
  // mounted at "/" unless that is a logical volume.
  static std::shared_ptr<KVMedia> nvramBootMedia();
  // The boot medium of the running system, worked out by the first call and then kept.
  static std::shared_ptr<KVMedia> possbileBootMediaForRootMedia();
  // The medium that stands for a disk image yet to be made: one per process, never registered;
  // null when it could not be made (the next call tries again).
  static std::shared_ptr<KVMedia> newDiskImagePlaceholderMedia();

  // ---- SMART status (media_smart.cpp) ----

  // Asks the controller for the disk's status now and stores it; 1 (a test in progress) when a
  // query for the disk is running already, with nothing stored.
  int32_t SMART();
  // -8999 while the stored answer is fresh, else SMART().
  int32_t conditionalSMART();
  // The status of the whole disk that holds the medium, from the stored answer while it is fresh.
  int32_t SMARTStatus();

 private:
  friend class KVMediaTesting;

  using ReadLock = std::shared_lock<korvane::shared_timed_mutex>;
  using WriteLock = std::unique_lock<korvane::shared_timed_mutex>;
  ReadLock readLock() const { return ReadLock(e_lock); }
  WriteLock writeLock() const { return WriteLock(e_lock); }

  // Whether any bit of `mask` is set in the attribute word, read under the shared lock.
  bool anyAttribute(uint64_t mask) const;
  // The object as a shared pointer for what hands it out (the tree, notices).
  std::shared_ptr<KVMedia> self() const { return std::const_pointer_cast<KVMedia>(shared_from_this()); }
  // The registered media that are logical volumes and pass `test`, taken from the provider.
  KVMediaSet registeredLogicalVolumes(const std::function<bool(const std::shared_ptr<KVMedia>&)>& test) const;
  // What the medium adds to a persistent identifier, read through the accessors.
  KV::PersistentIdentifierSource persistentIdentifierSource();
  // The identifier the last probe made up ("genuuid"); nothing without one.
  std::optional<std::string> probedIdentifier() const;

  // Everything a writer may change, guarded by e_lock.
  struct State {
    std::optional<platform::Dictionary> e_probedAttributes;  // the last probe's answer
    std::shared_ptr<KVMedia> e_parent;
    std::optional<KVMediaList> e_children;                 // made by the first addChild
    platform::Dictionary e_media;                          // the registry properties
    std::optional<platform::Dictionary> e_iconDesc;        // "CFBundleIdentifier", "IOBundleResourceFile"
    std::shared_ptr<void> e_object;                        // representedObject
    std::optional<std::string> e_where;                    // the mount point
    std::optional<std::string> e_ioregName;
    std::optional<std::string> e_volName;
    std::optional<std::string> e_uuid;
    std::optional<std::string> e_vendor;
    std::optional<std::string> e_model;
    std::optional<std::string> e_preferredName;
    uint64_t e_size = 0;
    uint64_t e_blockCount = 0;   // the file system's, while mounted
    uint64_t e_blockAvail = 0;
    uint64_t e_blockFree = 0;
    int64_t e_lastFSUpdate = 0;  // seconds since 1970; 0 for never
    uint64_t e_attributeFlags = 0;
    uint32_t e_devBlockSize = 0;
    uint32_t e_fsBlockSize = 0;  // while mounted
    uint32_t e_volCaps = 0;
    uint32_t e_fileCount = 0;
    uint32_t e_dirCount = 0;
    int32_t e_fsType = 0;
    std::optional<std::string> e_virtualLocation;
    std::shared_ptr<KVMediaImage> e_icon;
    KVMediaStore e_values;
    int64_t e_lastSMARTUpdate = 0;
    KVIOService e_smartService;  // the drive's SMART service, null when none is stored
    int32_t e_smartStatus = 0;
  };

  // Under the write lock: stores the volume name read (nothing: it has none, or when
  // `absentIsRemoved` is false, it could not be told), and answers whether clients were shown
  // another name, which is then to be announced.
  bool storeVolumeName(std::optional<std::string> name, bool absentIsRemoved);
  // The name clients have been shown: the one read last, else the probe's (knownVolumeName
  // without the lock).
  static std::optional<std::string> shownVolumeName(const State& state);

  mutable korvane::shared_timed_mutex e_lock;
  const std::weak_ptr<KVMediaProvider> e_provider;
  const std::string e_bsdName;
  // Read without the lock, so each is one atomic word.
  std::atomic<uint32_t> e_ioTransport{0};
  std::atomic<uint32_t> e_opticalType{0};
  State state_;
};

template <>
struct std::hash<KVMedia> {
  size_t operator()(const KVMedia& media) const { return media.hash(); }
};
