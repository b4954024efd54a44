/*
 * Translates between the names and the number codes of optical discs, transports and file systems,
 * and turns APFS role names into attribute bits. The optical tables and the name-to-transport
 * table are built afresh on each call and belong to the caller. The two number-to-name lookups for
 * transports and file systems instead keep one table each, filled on first use, so their localized
 * texts are fixed from then on. The directions are not exact inverses: several names may share one
 * code, and the names given back are meant for users.
 */
#include "media/medium/media_name_tables.h"

#include "media/extensions/localized_string.h"
#include "media/medium/media_attributes.h"
#include "media/medium/media_log.h"

// Some kinds share a code, so the table cannot be inverted: "HD DVD-R" and "DVD+R" both give 6,
// which KVMediaMakeOpticalNamesByType shows as "DVD+R".
KVMediaNameToNumber KVMediaMakeOpticalTypesByName() {
  return {
      {"CD-ROM", 0},     {"CD-R", 1},         {"CD-RW", 2},         {"DVD-ROM", 3},      {"DVD-R", 4},
      {"DVD-RW", 5},     {"DVD+R", 6},        {"DVD+RW", 7},        {"DVD-RAM", 8},      {"HD DVD-ROM", 3},
      {"HD DVD-R", 6},   {"HD DVD-RW", 7},    {"HD DVD-RAM", 8},    {"BD-ROM", 9},       {"BD-R", 10},
      {"BD-RE", 11},
  };
}

// Holds an entry for each code that KVMediaMakeOpticalTypesByName gives, 0 to 11, plus the one for
// no known type; a code added there needs a name here too.
KVMediaNumberToName KVMediaMakeOpticalNamesByType() {
  return {
      {0, "CD-ROM"},
      {1, "CD-R"},
      {2, "CD-RW"},
      {3, "DVD-ROM"},
      {4, "DVD-R"},
      {5, "DVD-RW"},
      {6, "DVD+R"},
      {7, "DVD+RW"},
      {8, "DVD-RAM"},
      {9, "Blu-ray"},
      {10, KVMediaLocalizedString("Blu-ray Recordable")},
      {11, KVMediaLocalizedString("Blu-ray Record/Erase")},
      {KVMediaOpticalTypeNone, KVMediaLocalizedString("Unknown Optical Disc")},
  };
}

// Values are bits and may be combined: "Internal/External" is 1 | 2 = 3, and "RAM" is 0x80000 | 4,
// so it also carries the bit of "File". "SAS" and "SCSI Parallel Interface" share 0x1000.
KVMediaNameToNumber KVMediaMakeTransportsByName() {
  return {
      {"Internal", 1},
      {"External", 2},
      {"Internal/External", 3},
      {"File", 4},
      {"RAM", 0x80004},
      {"ATA", 0x100},
      {"ATAPI", 0x200},
      {"FireWire", 0x400},
      {"USB", 0x800},
      {"SCSI Parallel Interface", 0x1000},
      {"SAS", 0x1000},
      {"Fibre Channel Interface", 0x8000},
      {"SATA", 0x4000},
      {"RAID", 0x10000},
      {"Thunderbolt", 0x20000},
      {"Secure Digital", 0x40000},
      {"Virtual Interface", 0x2000},
      {"PCI", 0x100000},
      {"PCI-Express", 0x200000},
  };
}

// Looks up the whole value and does not split it into bits. Callers pass a single bus bit or
// location: 0x800 gives "USB", but 0x80004 has no entry of its own and ends as "Unknown" with a
// log record.
std::string KVMediaTransportName(uint32_t bus) {
  // Never destroyed: the framework's threads read it until the process ends.
  static const KVMediaNumberToName& names = *new const KVMediaNumberToName{
      {1, KVMediaLocalizedString("Internal")},
      {2, KVMediaLocalizedString("External")},
      {3, KVMediaLocalizedString("Internal/External")},
      {4, KVMediaLocalizedString("Virtual")},
      {0x100, "ATA"},
      {0x200, "ATAPI"},
      {0x400, "FireWire"},
      {0x800, "USB"},
      {0x1000, "SCSI"},
      {0x2000, KVMediaLocalizedString("Disk Image")},
      {0x4000, "SATA"},
      {0x8000, KVMediaLocalizedString("Fibre Channel")},
      {0x10000, "RAID"},
      {0x20000, "Thunderbolt"},
      {0x40000, "Secure Digital"},
      {0x80000, KVMediaLocalizedString("RAM")},
      {0x100000, "PCI"},
      {0x200000, "PCI-Express"},
      {KVMediaTransport::UnknownBus, KVMediaLocalizedString("Unknown")},
  };
  // Clamped values land on a key of the table, so they are not logged.
  if (bus > KVMediaTransport::UnknownBus) bus = KVMediaTransport::UnknownBus;
  auto found = names.find(bus);
  if (found != names.end()) return found->second;
  KVMediaLog(1, "BUG: missing name for transport type: %u", bus);
  // Cannot throw as long as the table keeps its UnknownBus entry.
  return names.at(KVMediaTransport::UnknownBus);
}

std::optional<std::string> KVMediaFileSystemName(int32_t type) {
  // Never destroyed: the framework's threads read it until the process ends.
  static const std::map<int32_t, std::string>& names = *new const std::map<int32_t, std::string>{
      {KVMediaFSType::Ext2, "Linux Ext2"},
      {KVMediaFSType::Ext3, KVMediaLocalizedString("Linux Ext3 (Journaled)")},
      {KVMediaFSType::HFS, KVMediaLocalizedString("Mac OS Standard")},
      {KVMediaFSType::HFSPlus, KVMediaLocalizedString("Mac OS Extended")},
      {KVMediaFSType::HFSPlusJournaled, KVMediaLocalizedString("Mac OS Extended (Journaled)")},
      {KVMediaFSType::HFSPlusCaseSensitive, KVMediaLocalizedString("Mac OS Extended (Case-sensitive, Journaled)")},
      {KVMediaFSType::UFS, "UNIX"},
      {KVMediaFSType::ISO9660, "ISO 9660"},
      {KVMediaFSType::AudioCD, KVMediaLocalizedString("CD Audio")},
      {KVMediaFSType::UDF, KVMediaLocalizedString("Universal Disk Format (UDF)")},
      {KVMediaFSType::FAT, "Windows FAT"},
      {KVMediaFSType::NTFS, "Windows NTFS"},
      {KVMediaFSType::ZFS, "ZFS"},
      {KVMediaFSType::ExFAT, "Windows Extended FAT"},
      {KVMediaFSType::APFSContainer, "APFS Container"},
      {KVMediaFSType::APFS, "APFS"},
      {KVMediaFSType::Unknown, KVMediaLocalizedString("Unknown")},
  };
  // Only the upper end is folded: 0x8000 becomes 0x7fff and gives "Unknown", while -1 passes
  // through and finds no entry.
  if (type >= KVMediaFSType::NoFileSystem) type = KVMediaFSType::Unknown;
  auto found = names.find(type);
  // Unlike a missing transport name, this is not logged; the caller can tell a code without a name
  // from "Unknown".
  if (found == names.end()) return std::nullopt;
  return found->second;
}

// Role names are compared exactly, case included. Order and repeats do not matter because bits are
// only added: "VM" with "Recovery" gives both role bits and NoFileSystem, "VM" alone leaves
// NoFileSystem clear, and an empty list gives 0.
uint64_t KVMediaAPFSRoleAttributes(const std::vector<std::string>& roles) {
  using namespace KVMediaAttributes;
  uint64_t bits = 0;
  for (const std::string& role : roles) {
    if (role == "PreBoot") {
      bits |= APFSRolePreboot | NoFileSystem;
    } else if (role == "Recovery") {
      bits |= APFSRoleRecovery | NoFileSystem;
    } else if (role == "VM") {
      bits |= APFSRoleVM;
    }
  }
  return bits;
}
