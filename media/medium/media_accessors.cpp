/*
 * Answers questions about one medium from what has already been recorded in it; nothing here
 * probes a device. Most answers come from state_, which other threads may change, so each read
 * takes the shared lock, copies the value out and lets go on return. Two kinds of value are read
 * without that lock: the BSD name, and the transport and optical words, which are atomics. The
 * yes-or-no questions mostly test bits of the attribute word or the volume capability word.
 */
#include "media/medium/media.h"
#include "media/medium/media_attributes.h"
#include "media/medium/media_name_tables.h"
#include "platform/cf/string.h"
#include "platform/device_names.h"

using namespace KVMediaAttributes;

// Reads e_bsdName without the lock, so the name must not change while other threads can reach the
// medium. An empty name gives no path at all, not a path with a missing last part.
std::optional<std::string> KVMedia::devicePath() const {
  if (e_bsdName.empty()) return std::nullopt;
  return platform::device_path(e_bsdName);
}

std::optional<std::string> KVMedia::rawDevicePath() const {
  if (e_bsdName.empty()) return std::nullopt;
  return platform::raw_device_path(e_bsdName);
}

std::optional<std::string> KVMedia::ioRegistryName() const {
  ReadLock guard = readLock();
  return state_.e_ioregName;
}

std::optional<std::string> KVMedia::vendorName() const {
  ReadLock guard = readLock();
  return state_.e_vendor;
}

std::optional<std::string> KVMedia::modelName() const {
  ReadLock guard = readLock();
  return state_.e_model;
}

std::optional<std::string> KVMedia::preferredName() const {
  ReadLock guard = readLock();
  return state_.e_preferredName;
}

std::optional<std::string> KVMedia::virtualLocation() const {
  ReadLock guard = readLock();
  return state_.e_virtualLocation;
}

uint64_t KVMedia::size() const {
  ReadLock guard = readLock();
  return state_.e_size;
}

// The flag and the size are read under one lock, so a mount that happens meanwhile cannot pair the
// old flag with the new size.
uint32_t KVMedia::blockSize() const {
  ReadLock guard = readLock();
  return (state_.e_attributeFlags & Mounted) ? state_.e_fsBlockSize : state_.e_devBlockSize;
}

// A recorded count wins. Otherwise the size is divided by the device block size and a remainder is
// dropped: 1,000,000 bytes in blocks of 512 give 1953. A block size of zero gives 0 and avoids a
// division by zero.
uint64_t KVMedia::blockCount() const {
  ReadLock guard = readLock();
  if (state_.e_blockCount != 0) return state_.e_blockCount;
  return state_.e_devBlockSize == 0 ? 0 : state_.e_size / state_.e_devBlockSize;
}

int32_t KVMedia::fsType() const {
  ReadLock guard = readLock();
  return state_.e_fsType;
}

std::optional<std::string> KVMedia::volumeFormatName() const { return KVMediaFileSystemName(fsType()); }

std::optional<std::string> KVMedia::mountPoint() const {
  ReadLock guard = readLock();
  return state_.e_where;
}

// Works on a copy of the mount point, so no lock is held while the CF objects are made. Without a
// mount point the reference is empty, and callers must expect a null pointer from get().
platform::cf::Ref<platform::cf::URL> KVMedia::mountURL() const {
  std::optional<std::string> where = mountPoint();
  if (!where) return {};
  platform::cf::Ref<platform::cf::String> path(platform::cf::String::create_with_cstring(where->c_str()));
  return platform::cf::Ref<platform::cf::URL>(platform::cf::URL::create_with_file_system_path(path.get(), true));
}

// The word is atomic, so this takes no lock and may be called by code that already holds one, as
// the card reader and iPod discoveries do. A word of 0x2004 splits into type 4, virtual, and bus
// 0x2000.
uint32_t KVMedia::transportType() const { return e_ioTransport.load(std::memory_order_relaxed) & KVMediaTransport::TypeMask; }

uint32_t KVMedia::transportBus() const { return e_ioTransport.load(std::memory_order_relaxed) & ~KVMediaTransport::TypeMask; }

std::string KVMedia::transportName() const { return KVMediaTransportName(transportBus()); }

uint32_t KVMedia::opticalMediaType() const { return e_opticalType.load(std::memory_order_relaxed); }

bool KVMedia::usesDiskArb() const { return anyAttribute(DiskArb); }
bool KVMedia::isMounted() const { return anyAttribute(Mounted); }
bool KVMedia::isMediaWritable() const { return anyAttribute(MediaWritable); }
bool KVMedia::isEjectable() const { return anyAttribute(Ejectable); }
bool KVMedia::isWholeDisk() const { return anyAttribute(WholeDisk); }
bool KVMedia::isLeafDisk() const { return anyAttribute(Leaf); }
bool KVMedia::isOptical() const { return anyAttribute(OpticalCD | OpticalDVD); }
// True until NoFileSystem is set, so a medium that has not been examined yet counts as mountable.
bool KVMedia::canMount() const { return !anyAttribute(NoFileSystem); }
bool KVMedia::hasPermissions() const { return anyAttribute(HasPermissions); }

// Once mounted, only the volume's own bit counts: a read-only mount on a writable device answers
// false. Both bits come from one copy of the flags, so they belong to the same moment.
bool KVMedia::isWritable() const {
  ReadLock guard = readLock();
  const uint64_t flags = state_.e_attributeFlags;
  return (flags & Mounted) ? (flags & VolumeWritable) != 0 : (flags & MediaWritable) != 0;
}

bool KVMedia::isSolidState() const { return anyAttribute(SolidState); }
bool KVMedia::hasSparseBackingStore() const { return anyAttribute(SparseBackingStore); }
bool KVMedia::isDrobo() const { return anyAttribute(SparseBackingStore); }
bool KVMedia::isCoreStorageMember() const { return anyAttribute(CoreStorageMember); }
bool KVMedia::isEncrypted() const { return anyAttribute(Encrypted); }

bool KVMedia::isFileVault2Volume() const {
  lock(false);
  const bool encrypted = (state_.e_attributeFlags & Encrypted) != 0;
  unlock();
  return encrypted;
}

// The namespace must be spelled out here and in the next method: inside the class the bare name
// finds the method itself, not the bit.
bool KVMedia::APFSMember() const { return anyAttribute(KVMediaAttributes::APFSMember); }
bool KVMedia::APFSReferenceContainer() const { return anyAttribute(KVMediaAttributes::APFSReferenceContainer); }
bool KVMedia::restrictedDevice() const { return anyAttribute(Restricted); }

// Shifting by 33 moves bits 35 to 37 down to bits 2 to 4. A medium with the preboot and VM roles
// gives 4 + 16 = 20, and one without a role gives 0.
uint32_t KVMedia::APFSRoles() const {
  ReadLock guard = readLock();
  return static_cast<uint32_t>((state_.e_attributeFlags & APFSRolesMask) >> APFSRolesShift);
}

bool KVMedia::isLogicalVolume() const { return anyAttribute(LogicalVolumeMask); }
// Wider than isLogicalVolume() by one bit: an APFS reference container is a logical device but not
// a logical volume.
bool KVMedia::logicalDevice() const { return anyAttribute(LogicalDeviceMask); }
bool KVMedia::volumesUseSharedStoragePool() const { return anyAttribute(SharedStoragePoolMask); }

// Tells whether the format can keep a journal; isJournaled() tells whether one is in use.
// Capabilities of 0x8 alone answer yes here and no there.
bool KVMedia::hasJournal() const {
  ReadLock guard = readLock();
  return (state_.e_volCaps & KVMediaVolumeCaps::JournalSupported) != 0;
}

bool KVMedia::isJournaled() const {
  ReadLock guard = readLock();
  return (state_.e_volCaps & KVMediaVolumeCaps::JournalActive) != 0;
}

// Either source is enough: the attribute bit, or the capability word of the volume format.
bool KVMedia::isCaseSensitive() const {
  ReadLock guard = readLock();
  return (state_.e_attributeFlags & CaseSensitive) != 0 || (state_.e_volCaps & KVMediaVolumeCaps::CaseSensitive) != 0;
}

bool KVMedia::isCasePreserving() const {
  ReadLock guard = readLock();
  return (state_.e_volCaps & KVMediaVolumeCaps::CasePreserving) != 0;
}

bool KVMedia::hasSparseFiles() const {
  ReadLock guard = readLock();
  return (state_.e_volCaps & KVMediaVolumeCaps::SparseFiles) != 0;
}
