// The words that describe a medium: the 64-bit attribute word, the file-system type codes, the
// volume format capabilities, the transport word and the optical kinds.
#pragma once

#include <cstdint>

// Bits of a medium's attribute word.
namespace KVMediaAttributes {

inline constexpr uint64_t bit(unsigned n) { return uint64_t{1} << n; }

inline constexpr uint64_t DiskArb = bit(0);                  // handled through Disk Arbitration
inline constexpr uint64_t Mounted = bit(1);
inline constexpr uint64_t MediaWritable = bit(2);            // the device takes writes
inline constexpr uint64_t Ejectable = bit(3);
inline constexpr uint64_t WholeDisk = bit(4);
inline constexpr uint64_t Leaf = bit(5);
inline constexpr uint64_t OpticalCD = bit(6);
inline constexpr uint64_t OpticalDVD = bit(7);               // DVD or Blu-ray
inline constexpr uint64_t IconLookupFailed = bit(10);        // no further icon lookup is made
inline constexpr uint64_t NoFileSystem = bit(11);            // nothing mountable on it
inline constexpr uint64_t HasPermissions = bit(12);          // the volume honours owners and modes
inline constexpr uint64_t NotSMART = bit(13);
inline constexpr uint64_t ClaimedExclusive = bit(14);        // by this process
inline constexpr uint64_t CustomIcon = bit(15);
inline constexpr uint64_t VolumeWritable = bit(16);          // the mounted volume takes writes
inline constexpr uint64_t SolidState = bit(17);
inline constexpr uint64_t RAIDMember = bit(18);
inline constexpr uint64_t RAIDSet = bit(19);
inline constexpr uint64_t Private = bit(20);                 // hidden from users
inline constexpr uint64_t ProbeBarred = bit(21);             // a probe runs, or the medium is read-only
inline constexpr uint64_t PrivateByDiskArb = bit(22);
inline constexpr uint64_t SparseBackingStore = bit(23);
inline constexpr uint64_t PossibleTargetDiskMode = bit(24);
inline constexpr uint64_t TargetDiskMode = bit(25);
inline constexpr uint64_t CoreStorageMember = bit(26);       // physical volume
inline constexpr uint64_t CoreStorageVolume = bit(27);       // logical volume
inline constexpr uint64_t SoftRAID = bit(28);
inline constexpr uint64_t IPod = bit(29);
inline constexpr uint64_t Encrypted = bit(30);
inline constexpr uint64_t CaseSensitive = bit(31);
inline constexpr uint64_t APFSMember = bit(32);              // a physical store of a container
inline constexpr uint64_t APFSReferenceContainer = bit(33);
inline constexpr uint64_t Restricted = bit(34);              // never probed or touched
inline constexpr uint64_t APFSRolePreboot = bit(35);
inline constexpr uint64_t APFSRoleRecovery = bit(36);
inline constexpr uint64_t APFSRoleVM = bit(37);
inline constexpr uint64_t APFSVolume = bit(38);
inline constexpr uint64_t NoContentInformation = bit(63);    // neither "Content" nor "Content Hint"

inline constexpr uint64_t LogicalVolumeMask = RAIDSet | CoreStorageVolume | APFSVolume;              // 0x4008080000
inline constexpr uint64_t LogicalDeviceMask = LogicalVolumeMask | APFSReferenceContainer;           // 0x4208080000
inline constexpr uint64_t SharedStoragePoolMask = APFSReferenceContainer | APFSVolume;             // 0x4200000000
inline constexpr uint64_t APFSRolesMask = APFSRolePreboot | APFSRoleRecovery | APFSRoleVM;         // 0x3800000000
inline constexpr unsigned APFSRolesShift = 33;  // the roles word counts them from bit 2: 4, 8, 16

}  // namespace KVMediaAttributes

// File-system type codes.
namespace KVMediaFSType {

inline constexpr int32_t Ext2 = 0;
inline constexpr int32_t Ext3 = 1;
inline constexpr int32_t HFS = 2;
inline constexpr int32_t HFSPlus = 3;
inline constexpr int32_t HFSPlusJournaled = 4;
inline constexpr int32_t HFSPlusCaseSensitive = 5;  // and journaled
inline constexpr int32_t UFS = 6;
inline constexpr int32_t ISO9660 = 7;
inline constexpr int32_t AudioCD = 8;
inline constexpr int32_t UDF = 9;
inline constexpr int32_t FAT = 10;
inline constexpr int32_t NTFS = 11;
inline constexpr int32_t ZFS = 12;
inline constexpr int32_t ExFAT = 13;
inline constexpr int32_t APFSContainer = 14;
inline constexpr int32_t APFS = 15;
inline constexpr int32_t Unknown = 0x7fff;       // the initial value
inline constexpr int32_t NoFileSystem = 0x8000;  // a probe's answer only; never stored

}  // namespace KVMediaFSType

// The volume format capability bits that the framework reads.
namespace KVMediaVolumeCaps {

inline constexpr uint32_t JournalSupported = 0x8;
inline constexpr uint32_t JournalActive = 0x10;
inline constexpr uint32_t SparseFiles = 0x40;
inline constexpr uint32_t CaseSensitive = 0x100;
inline constexpr uint32_t CasePreserving = 0x200;

}  // namespace KVMediaVolumeCaps

// The transport word: the attachment in the low three bits, one bus bit above them.
namespace KVMediaTransport {

inline constexpr uint32_t TypeMask = 0x7;
inline constexpr uint32_t Internal = 1;
inline constexpr uint32_t External = 2;
inline constexpr uint32_t InternalExternal = 3;
inline constexpr uint32_t Virtual = 4;
inline constexpr uint32_t UnknownBus = 0x80000000;

}  // namespace KVMediaTransport

// The optical kind of a medium that is no optical disc.
inline constexpr uint32_t KVMediaOpticalTypeNone = 0x7fff;
