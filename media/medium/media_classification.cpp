/*
 * Decides what a medium is and how it should be presented: its content and file system, whether it
 * holds the system, the program or the home folder, whether users should see it, and which medium
 * stands for it in a list. The answers combine the recorded flags and registry properties with
 * live checks of mount points and marker files, so some can change from call to call. The simple
 * tests come first, and the later methods combine them across parents, children and backing
 * stores. Methods that call other accessors release their own lock first, since those accessors
 * take it again.
 */
#include <algorithm>
#include <cctype>
#include <map>

#include "foundation/buffered_logger.h"
#include "foundation/log.h"
#include "media/medium/media.h"
#include "media/medium/media_attributes.h"
#include "media/medium/media_services.h"
#include "media/medium/media_log.h"
#include "media/extensions/volume_markers.h"
#include "platform/bundle.h"
#include "platform/home_directory.h"
#include "platform/iokit/transport.h"
#include "platform/sys/file_stat.h"
#include "platform/sys/mount_flags.h"
#include "platform/sys/mount_point.h"

using namespace KVMediaAttributes;

namespace {

// Partition type GUIDs, as the registry reports them in "Content" and "Content Hint", to the
// content names the rest of the framework compares with.
const std::map<std::string, std::string, std::less<>>& contentNames() {
  // Never destroyed: the framework's threads read it until the process ends.
  static const auto& names = *new const std::map<std::string, std::string, std::less<>>{
      {"7C3457EF-0000-11AA-AA11-00306543ECAC", "Apple_APFS"},
      {"41504653-0000-11AA-AA11-00306543ECAC", "Apple_APFS_Volume"},
      {"48465300-0000-11AA-AA11-00306543ECAC", "Apple_HFS"},
      {"55465300-0000-11AA-AA11-00306543ECAC", "UFS"},
      {"6A898CC3-1DD2-11B2-99A6-080020736631", "ZFS"},
      {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "ExFAT"},
      {"52414944-0000-11AA-AA11-00306543ECAC", "Apple_RAID"},
      {"48AB5423-983E-4181-B04E-302B613618B5", "Hidden_HFS"},
      {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI"},
      {"426F6F74-0000-11AA-AA11-00306543ECAC", "Apple_Boot"},
      {"53746F72-6167-11AA-AA11-00306543ECAC", "Apple_CoreStorage"},
      {"5361644D-6163-11AA-AA11-00306543ECAC", "Apple_KernelCoreDump"},
      {"FA709C7E-65B1-4593-BFD5-E71D61DE9B02", "SoftRAID_RAID"},
  };
  return names;
}

// The content name of a registry value: a known partition type GUID's name, else the text itself.
std::string contentNameOf(const platform::Value* value) {
  const std::string text = value ? value->string_or("") : std::string();
  // The lookup is case-sensitive and the keys are in capitals, so a GUID in small letters is
  // returned unchanged. A missing value gives an empty name.
  auto found = contentNames().find(text);
  return found != contentNames().end() ? found->second : text;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  // The parameter is an unsigned char because std::tolower is undefined for negative values, which
  // a plain char above 127 may have.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Content names are ASCII: their case is folded byte by byte.
bool equalsIgnoringCase(std::string_view a, std::string_view b) { return lowered(a) == lowered(b); }
bool containsIgnoringCase(std::string_view text, std::string_view part) {
  return lowered(text).find(lowered(part)) != std::string::npos;
}

// The number of the file system that holds `path`; nothing when it cannot be examined.
std::optional<uint64_t> fileSystemNumber(const std::string& path) {
  if (path.empty()) return std::nullopt;
  platform::sys::file_stat st;
  std::error_code ec;
  // Links are followed, so a path that is a link gives the number of the file system it leads to.
  platform::sys::stat_file(path.c_str(), platform::sys::links::follow, st, ec);
  if (ec) return std::nullopt;
  return st.device;
}

// The file system of the running program's bundle, read once.
std::optional<uint64_t> applicationFileSystemNumber() {
  // A failure is remembered too: if the bundle cannot be examined on the first call, the answer
  // stays empty until the process ends.
  static const std::optional<uint64_t> number = fileSystemNumber(platform::bundle::bundle_path());
  return number;
}

// The media with a mount point among the given ones; the first that `test` answers yes for decides.
template <typename Test>
bool anyOf(const KVMediaList& media, Test test) {
  // Null entries are skipped, and an empty list answers no.
  return std::any_of(media.begin(), media.end(), [&](const std::shared_ptr<KVMedia>& m) { return m && test(*m); });
}

std::string mountPathOf(const platform::cf::URL* url) { return url ? url->path_bytes() : std::string(); }

// The diagnostics of the privacy decision go to facility 0, as the framework's other callers of
// the record logger read them.
template <typename... Args>
void privacyRecord(const char* format, const Args&... args) {
  KV::log::log_record(0, 0, 7, format, args...);
}

}  // namespace

std::string KVMedia::content() const {
  lock(false);
  // The found value lies inside state_.e_media, so its text must be copied before the lock is
  // released.
  std::string name = contentNameOf(platform::find(state_.e_media, "Content"));
  unlock();
  return name;
}

std::string KVMedia::contentHint() const {
  lock(false);
  std::string name = contentNameOf(platform::find(state_.e_media, "Content Hint"));
  unlock();
  return name;
}

bool KVMedia::hasFileSystem() const {
  ReadLock guard = readLock();
  // Known types lie below Unknown, 0x7fff: APFS, 15, passes and an unprobed medium does not.
  // NoFileSystem overrides a recorded type.
  return state_.e_fsType <= KVMediaFSType::Unknown - 1 && !(state_.e_attributeFlags & NoFileSystem);
}

// The attribute bit is enough by itself, so an APFS volume is recognised before its file system
// type is known.
bool KVMedia::APFS() const {
  ReadLock guard = readLock();
  return state_.e_fsType == KVMediaFSType::APFS || (state_.e_attributeFlags & APFSVolume);
}

// Depends on the HFS codes being consecutive, 2 to 5. isHFSPlus() starts at 3 and so leaves out
// plain HFS; a new code must not be put between them.
bool KVMedia::isHFS() const {
  ReadLock guard = readLock();
  return state_.e_fsType >= KVMediaFSType::HFS && state_.e_fsType <= KVMediaFSType::HFSPlusCaseSensitive &&
         !(state_.e_attributeFlags & NoFileSystem);
}

bool KVMedia::isHFSPlus() const {
  ReadLock guard = readLock();
  return state_.e_fsType >= KVMediaFSType::HFSPlus && state_.e_fsType <= KVMediaFSType::HFSPlusCaseSensitive &&
         !(state_.e_attributeFlags & NoFileSystem);
}

bool KVMedia::isWindowsFS() const {
  ReadLock guard = readLock();
  const int32_t type = state_.e_fsType;
  // Listed one by one because the codes 10, 11 and 13 have ZFS, 12, among them.
  return (type == KVMediaFSType::FAT || type == KVMediaFSType::NTFS || type == KVMediaFSType::ExFAT) &&
         !(state_.e_attributeFlags & NoFileSystem);
}

bool KVMedia::isExtFS() const {
  lock(false);
  const int32_t type = state_.e_fsType;
  unlock();
  return type == KVMediaFSType::Ext2 || type == KVMediaFSType::Ext3;
}

// The second comparison catches a GUID that was not written in capitals: contentNames() does not
// translate it, so content() returns the GUID itself.
bool KVMedia::isHiddenHFS() const {
  const std::string name = content();
  return equalsIgnoringCase(name, "Hidden_HFS") || equalsIgnoringCase(name, "48AB5423-983E-4181-B04E-302B613618B5");
}

bool KVMedia::isEFI() const { return equalsIgnoringCase(content(), "EFI"); }

bool KVMedia::isAppleBoot() const { return equalsIgnoringCase(content(), "Apple_Boot"); }

bool KVMedia::isRemovable() const {
  lock(false);
  const platform::Value* value = platform::find(state_.e_media, "Removable");
  const bool removable = value && value->bool_or(false);
  unlock();
  return removable;
}

// A medium without a mount point compares unequal to "/", so it answers no.
bool KVMedia::isRoot() const { return mountPoint() == "/"; }

// Compares file system numbers, not paths, so it works wherever the bundle lies on the volume. The
// medium must be mounted: a plain folder at the same path would give the number of the file system
// around it. If either number cannot be read, the answer is no.
bool KVMedia::isAppRoot() const {
  const std::optional<std::string> where = mountPoint();
  if (!where || !isMounted()) return false;
  const std::optional<uint64_t> application = applicationFileSystemNumber();
  const std::optional<uint64_t> volume = fileSystemNumber(*where);
  return application && volume && *application == *volume;
}

bool KVMedia::isAppRootExclusive() const { return !isRoot() && isAppRoot(); }

// Works like isAppRoot(), but the home folder is examined on every call and nothing is remembered.
bool KVMedia::isHomeFolder() const {
  const std::optional<std::string> where = mountPoint();
  if (!where || !isMounted()) return false;
  const std::optional<uint64_t> home = fileSystemNumber(platform::home_directory());
  const std::optional<uint64_t> volume = fileSystemNumber(*where);
  return home && volume && *home == *volume;
}

// Only rules out volumes that the system, the program or the user's home depends on. A medium that
// is not mounted also answers true.
bool KVMedia::canUnmount() const { return !isRoot() && !isAppRoot() && !isHomeFolder(); }

bool KVMedia::containsBoot() const {
  return anyOf(selfAndDescendants(), [](const KVMedia& m) { return m.isRoot(); });
}

bool KVMedia::containsRoot() const {
  return anyOf(selfAndDescendants(), [](const KVMedia& m) { return m.isRoot() || m.isAppRoot(); });
}

bool KVMedia::containsMountedVolumes() const {
  return anyOf(selfAndDescendants(), [](const KVMedia& m) { return m.isMounted(); });
}

// Looks for a volume that cannot be unmounted, not for one that cannot be mounted.
bool KVMedia::containsUnmountableVolumes() const {
  return anyOf(selfAndDescendants(), [](const KVMedia& m) { return !m.canUnmount(); });
}

bool KVMedia::containsHomeFolder() const {
  return anyOf(selfAndDescendants(), [](const KVMedia& m) { return m.isHomeFolder(); });
}

// Flags are tested first, then the stored mark, and the content last. The inner block ends the
// lock before isEFI() and isAppleBoot(), which take it again through content(). A stored mark that
// is false does not make the medium visible; the content still decides.
bool KVMedia::suppressedUI() const {
  {
    ReadLock guard = readLock();
    if (state_.e_attributeFlags & (APFSRolesMask | KVMediaAttributes::APFSMember)) return true;
    auto found = state_.e_values.find(KVMediaSuppressGUIKey);
    if (found != state_.e_values.end())
      if (const auto* value = std::get_if<platform::Value>(&found->second))
        if (value->bool_or(false)) return true;
  }
  return isEFI() || isAppleBoot();
}

void KVMedia::setSuppressedUI(bool suppressed) {
  setValueForUndefinedKey(suppressed ? std::optional<KVMediaStoreValue>(platform::Value(true)) : std::nullopt,
                          KVMediaSuppressGUIKey);
}

// Three reasons make a medium private: it is suppressed, it is mounted with the flag against
// browsing, or it is a root volume that cannot be written. An unmounted medium can be private only
// for the first. If the mount flags cannot be read, that test is passed over and the medium may
// still turn out public.
bool KVMedia::isFilesystemPrivate() const {
  const std::shared_ptr<KVMedia> me = self();
  if (suppressedUI()) {
    privacyRecord("suppressedUI: %@", me);
    return true;
  }
  if (const std::optional<std::string> where = isMounted() ? mountPoint() : std::nullopt) {
    // Uses the registry only if it already exists and otherwise the default mount table, so asking
    // about privacy does not set one up.
    const std::shared_ptr<KVMediaServices> services = KVMediaExistingServices();
    const std::string mountinfo = services ? services->mountinfo() : platform::sys::default_mountinfo;
    uint32_t flags = 0;
    std::error_code ec;
    if (platform::sys::mount_flags_of(where->c_str(), flags, ec, mountinfo.c_str()) &&
        (flags & platform::sys::mount_flag_dont_browse)) {
      privacyRecord("DontBrowse: %@", me);
      return true;
    }
    if (*where == "/" && !isWritable()) {
      privacyRecord("root !writable: %@", me);
      return true;
    }
  }
  privacyRecord("public: %@", me);
  return false;
}

bool KVMedia::userAccessible() const {
  const bool fileSystem = hasFileSystem();
  if (fileSystem && !isFilesystemPrivate()) return true;
  KVMediaLog(6, fileSystem ? "!user, private FS: %@" : "!user, no FS: %@", self());
  // A mountable medium whose file system is not known yet counts as one to show.
  return fsType() == KVMediaFSType::Unknown && canMount();
}

KVMediaList KVMedia::userVolumes(const KVMediaList& media) {
  KVMediaList volumes;
  for (const std::shared_ptr<KVMedia>& medium : media) {
    if (!medium || !medium->userAccessible()) continue;
    KVMediaLog(7, "user: %@", medium);
    volumes.push_back(medium);
  }
  return volumes;
}

// With children, they alone decide, and the list may be present but empty. Nothing is returned
// only when a medium without children is itself not for users. Callers must treat both as no
// volumes.
std::optional<KVMediaList> KVMedia::userAccessibleVolumes() const {
  const std::optional<KVMediaList> below = children();
  if (below && !below->empty()) return userVolumes(*below);
  if (userAccessible()) return KVMediaList{self()};
  return std::nullopt;
}

// Looks at direct children only. The first matching reason is the one logged, so an APFS recovery
// volume is listed by its role and not by the recovery test further down.
KVMediaList KVMedia::reservedVolumes() const {
  KVMediaList reserved;
  for (const std::shared_ptr<KVMedia>& child : children().value_or(KVMediaList())) {
    const char* reason = nullptr;
    if (child->APFSRoles() != 0) {
      reason = "APFS: %@";
    } else if (child->isEFI()) {
      reason = "EFI: %@";
    } else if (child->isAppleBoot()) {
      reason = "Boot: %@";
    } else if (child->isPossibleOSXRecoveryVolume()) {
      reason = "Recovery: %@";
    }
    if (!reason) {
      KVMediaLog(7, "!reserve: %@", child);
      continue;
    }
    KVMediaLog(6, reason, child);
    reserved.push_back(child);
  }
  return reserved;
}

// A disk with exactly one volume for users is represented by that volume; with none or several it
// represents itself.
std::shared_ptr<KVMedia> KVMedia::volumeProxy() const {
  const std::optional<KVMediaList> volumes = userAccessibleVolumes();
  return volumes && volumes->size() == 1 ? volumes->front() : self();
}

std::shared_ptr<KVMedia> KVMedia::displayProxy() const { return volumeProxy(); }

// Unlike volumeProxy(), this searches all levels below. One volume stands for itself; several are
// represented by their parent if they share it. Two volumes on disk1, which lies below disk0,
// therefore give disk1, but volumes under different parents give this medium.
std::shared_ptr<KVMedia> KVMedia::storageProxy() const {
  const KVMediaList volumes = userVolumes(descendants());
  if (volumes.empty()) return self();
  if (volumes.size() == 1) return volumes.front();
  KVMediaSet parents;
  for (const std::shared_ptr<KVMedia>& volume : volumes) parents.insert(volume->parent());
  // The set may hold a single null, when the volumes have no parent, so the pointer is tested as
  // well.
  if (parents.size() == 1 && *parents.begin()) return *parents.begin();
  return self();
}

// The volume's name comes first. A whole disk without one gives its registry name, which may be
// absent, and only partitions fall back to the BSD name.
std::optional<std::string> KVMedia::displayName() {
  if (std::optional<std::string> name = volumeName()) return name;
  if (isWholeDisk()) return ioRegistryName();
  return e_bsdName;
}

bool KVMedia::isTargetDiskModeDevice() const {
  const std::shared_ptr<KVMedia> root = progenitor();
  // The question is passed to the topmost medium. The recursion ends there because that medium
  // must be its own progenitor.
  if (root.get() != this) return root->isTargetDiskModeDevice();
  return anyAttribute(TargetDiskMode);
}

bool KVMedia::isPossibleTargetDiskModeDevice() const {
  const std::shared_ptr<KVMedia> root = progenitor();
  if (root.get() != this) return root->isPossibleTargetDiskModeDevice();
  if (anyAttribute(TargetDiskMode)) return true;
  // The weaker flag counts only on FireWire; the definite one is accepted above on any bus.
  return transportBus() == platform::iokit::bus_firewire && anyAttribute(PossibleTargetDiskMode);
}

// An APFS recovery role settles it at once. Otherwise this is a guess from layout: a partition
// with no mountable file system, no other APFS role and no part in CoreStorage or APFS storage, on
// a GUID-partitioned disk, from 512 MiB up to but not including 10 GiB. A partition of 650,000,000
// bytes passes, one of 209,715,200 is too small.
bool KVMedia::isPossibleOSXRecoveryVolume() const {
  uint64_t flags = 0;
  {
    ReadLock guard = readLock();
    flags = state_.e_attributeFlags;
  }
  if (flags & APFSRoleRecovery) return true;
  // Recovery partitions are declared as holding nothing mountable.
  if (!(flags & NoFileSystem) || (flags & APFSRolesMask)) return false;
  if (flags & (CoreStorageMember | KVMediaAttributes::APFSMember)) return false;
  const std::shared_ptr<KVMedia> root = progenitor();
  if (root.get() == this) return false;
  const uint64_t bytes = size();
  return containsIgnoringCase(root->content(), "GUID_partition") && bytes >= 0x20000000 && bytes < 0x280000000;
}

bool KVMedia::isPossibleOSXFusionDrive() const {
  // A single backing store is an ordinary volume; only a medium spread over two or more can be a
  // Fusion drive.
  return anyAttribute(CoreStorageVolume | Restricted | APFSVolume) && physicalBackingStore().size() > 1;
}

// An installer has the CoreServices folder but no Finder in it, which a full system would have.
// Recovery volumes can look the same, so both kinds are ruled out.
bool KVMedia::isPossibleOSXInstallerVolume() const {
  const std::string where = mountPoint().value_or("");
  return KV::volume_carries_marker(where, "System/Library/CoreServices") &&
         !KV::volume_carries_marker(where, "System/Library/CoreServices/Finder.app") && !isKorvaneRecoveryVolume() &&
         !isPossibleOSXRecoveryVolume();
}

bool KVMedia::isPossibleTimeMachineVolume() const {
  return KV::volume_carries_marker(mountPoint().value_or(""), "Backups.backupdb");
}

bool KVMedia::isPossibleCameraCard() const {
  // The type comes from the volume proxy, so a whole card with one volume is judged by that
  // volume's file system.
  const int32_t type = volumeProxy()->fsType();
  if (type != KVMediaFSType::ExFAT && type != KVMediaFSType::FAT) return false;
  // A card in a card reader passes at any size. This depends on the bus that the card reader
  // discovery wrote into the transport word.
  if (transportBus() == platform::iokit::bus_secure_digital) return true;
  // Cards of cameras are small; a removable disk of this size or more is a drive.
  constexpr uint64_t largestCard = 128100000000;
  return isEjectable() && !isOptical() && size() < largestCard;
}

// Asks the topmost medium, because the iPod discovery runs for whole disks and partitions do not
// look for the flag themselves.
bool KVMedia::isPossibleiPod() const { return progenitor()->anyAttribute(IPod); }

bool KVMedia::isDiskImage() const {
  const uint32_t bus = transportBus();
  return bus == platform::iokit::bus_ram || bus == platform::iokit::bus_virtual_interface;
}

bool KVMedia::isRAMDisk() const { return transportBus() == platform::iokit::bus_ram; }

// Finds the volume that holds the image file and asks whether a registered medium is mounted
// there. A network share has none, so its images answer yes. An image that is not a disk image,
// has no recorded location or whose folder cannot be resolved answers no.
bool KVMedia::isDiskImageAttachedFromNetwork() const {
  if (!isDiskImage()) return false;
  const std::optional<std::string> image = progenitor()->virtualLocation();
  if (!image) return false;
  const size_t slash = image->rfind('/');
  // The folder is examined in place of the image: "/Volumes/Share/a.dmg" gives "/Volumes/Share",
  // "/a.dmg" gives "/" and "a.dmg" gives ".".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : image->substr(0, slash);
  const std::shared_ptr<KVMediaServices> services = KVMediaExistingServices();
  std::error_code ec;
  const std::string volume = platform::sys::mount_point_of(
      folder.c_str(), ec, services ? services->mountinfo().c_str() : platform::sys::default_mountinfo);
  if (ec) {
    KV::log::write(1, "failed to get NSURLVolumeURLKey for disk image %s", *image);
    return false;
  }
  return !services || !services->mediaMountedAtPath(volume);
}

// A disk counts as a member if any partition below it is one, at any depth, because each child
// asks its own children in turn.
bool KVMedia::isRAIDMember() const {
  if (anyAttribute(RAIDMember)) return true;
  return anyOf(children().value_or(KVMediaList()), [](const KVMedia& child) { return child.isRAIDMember(); });
}

bool KVMedia::isKorvaneAppDistributionDiskAtMountedURL(const platform::cf::URL* url) {
  const std::string path = mountPathOf(url);
  // The root volume is excluded even if it carries the marker, so the running system is not taken
  // for a distribution disk.
  return KV::volume_carries_marker(path, KV::KVAppDistributionMarker) && path != "/";
}

bool KVMedia::isKorvaneRecoveryVolumeAtMountedURL(const platform::cf::URL* url) {
  return KV::is_korvane_recovery_volume_at_mounted_path(mountPathOf(url));
}

bool KVMedia::isKorvaneBackupAtURL(const platform::cf::URL* url) {
  return KV::volume_carries_marker(mountPathOf(url), KV::KVBackupMarker);
}

bool KVMedia::isKorvaneAppDistributionDisk() const { return isKorvaneAppDistributionDiskAtMountedURL(mountURL().get()); }

bool KVMedia::isKorvaneRecoveryVolume() const { return isKorvaneRecoveryVolumeAtMountedURL(mountURL().get()); }

bool KVMedia::isKorvaneBackupVolume() const {
  // Kept in a variable so that both tests see the same mount point and the object lives until the
  // second is done. A volume with both marks counts as a recovery volume, not as a backup.
  const platform::cf::Ref<platform::cf::URL> url = mountURL();
  return isKorvaneBackupAtURL(url.get()) && !isKorvaneRecoveryVolumeAtMountedURL(url.get());
}
