#include <algorithm>
#include <array>
#include <string_view>

#include "media/medium/media.h"
#include "media/medium/media_attributes.h"
#include "media/medium/media_log.h"
#include "media/medium/media_name_tables.h"
#include "platform/filesystem_kind.h"

using namespace KVMediaAttributes;

namespace {

// Partition and content types that hold no file system to mount: partition maps, boot and
// driver partitions, members of RAID sets and volume pools.
constexpr std::array<std::string_view, 15> notFileSystemTypes{
    "024DEE41-33E7-11D3-9D69-0008C781F39F", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B",
    "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "8DA63339-0007-60C0-C436-083AC8230908",
    "4A6F7572-6E61-11AA-AA11-00306543ECAC", "52414944-0000-11AA-AA11-00306543ECAC",
    "52414944-5F4F-11AA-AA11-00306543ECAC", "426F6F74-0000-11AA-AA11-00306543ECAC",
    "5361644D-6163-11AA-AA11-00306543ECAC", "53746F72-6167-11AA-AA11-00306543ECAC",
    "7C3457EF-0000-11AA-AA11-00306543ECAC", "EF57347C-0000-11AA-AA11-00306543ECAC",
    "B6FA30DA-92D2-4A9A-96F1-871EC6486200", "2E313465-19B9-463F-8126-8A7993773801",
    "FA709C7E-65B1-4593-BFD5-E71D61DE9B02",
};
// Words that mark a content without a file system wherever they appear in it.
constexpr std::array<std::string_view, 8> notFileSystemWords{
    "partition", "Boot", "Driver", "Patches", "CD_DA", "Apple_Boot", "Apple_RAID", "Apple_Boot_RAID",
};
constexpr std::array<std::string_view, 5> raidMemberTypes{
    "52414944-0000-11AA-AA11-00306543ECAC", "52414944-5F4F-11AA-AA11-00306543ECAC", "Apple_RAID",
    "Apple_Boot_RAID", "FA709C7E-65B1-4593-BFD5-E71D61DE9B02",
};
constexpr std::array<std::string_view, 3> softRAIDTypes{
    "B6FA30DA-92D2-4A9A-96F1-871EC6486200", "2E313465-19B9-463F-8126-8A7993773801",
    "FA709C7E-65B1-4593-BFD5-E71D61DE9B02",
};
constexpr std::string_view logicalVolumeMemberType = "53746F72-6167-11AA-AA11-00306543ECAC";
constexpr std::string_view poolPhysicalStoreType = "7C3457EF-0000-11AA-AA11-00306543ECAC";
constexpr std::string_view poolReferenceContainerType = "EF57347C-0000-11AA-AA11-00306543ECAC";
constexpr std::string_view poolVolumeType = "41504653-0000-11AA-AA11-00306543ECAC";

template <size_t N>
bool isOneOf(std::string_view text, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), text) != set.end();
}

bool containsAnyWord(std::string_view text) {
  return std::any_of(notFileSystemWords.begin(), notFileSystemWords.end(),
                     [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

std::string stringProperty(const platform::Dictionary& properties, std::string_view key) {
  const platform::Value* value = platform::find(properties, key);
  return value ? value->string_or("") : std::string();
}

bool trueProperty(const platform::Dictionary& properties, std::string_view key) {
  const platform::Value* value = platform::find(properties, key);
  return value && value->bool_or(false);
}

uint64_t numberProperty(const platform::Dictionary& properties, std::string_view key) {
  const platform::Value* value = platform::find(properties, key);
  return value ? static_cast<uint64_t>(value->int_or(0)) : 0;
}

// The file-system code of a mounted kind; a kind the table lacks is noted, since every kind that
// this system mounts is either in the table or "Unknown".
int32_t fileSystemCode(const std::string& kind) {
  const int32_t code = platform::filesystem_code(kind);
  if (code == KVMediaFSType::Unknown && kind != platform::unknown_kind)
    KVMediaLog(5, "Unknown filesystem '%s'", kind);
  return code;
}

}  // namespace

std::shared_ptr<KVMedia> KVMedia::initWithDeviceName(const std::string& bsdName,
                                                     std::weak_ptr<KVMediaProvider> provider) {
  auto media = std::make_shared<KVMedia>(Passkey{}, bsdName, std::move(provider));
  // Not yet shared with any other thread: no lock is needed.
  media->state_.e_media = platform::Dictionary{{std::string(KVMediaBSDNameProperty), platform::Value(bsdName)}};
  return media;
}

void KVMedia::updateProperties(const platform::Dictionary& properties) {
  KVIOService droppedService;            // released after the lock
  std::optional<KVMediaStoreValue> droppedUUID;
  WriteLock guard = writeLock();
  State& s = state_;
  // The same properties again derive nothing new. Empty stored properties are those of a new
  // medium, which derives its attributes from whatever it is given, empty ones included.
  if (s.e_media.empty() || properties != s.e_media) {
    s.e_media = properties;
    s.e_size = numberProperty(properties, "Size");
    s.e_devBlockSize = static_cast<uint32_t>(numberProperty(properties, "Preferred Block Size"));
    e_opticalType.store(KVMediaOpticalTypeNone, std::memory_order_relaxed);

    uint64_t flags = s.e_attributeFlags & ~(MediaWritable | Ejectable | WholeDisk | Leaf | NoFileSystem | NoContentInformation);
    if (trueProperty(properties, "Ejectable")) flags |= Ejectable;
    if (trueProperty(properties, "Writable")) flags |= MediaWritable;
    if (trueProperty(properties, "Whole")) flags |= WholeDisk;
    if (trueProperty(properties, "Leaf")) flags |= Leaf;

    std::string content = stringProperty(properties, "Content");
    if (isOneOf(content, notFileSystemTypes) || containsAnyWord(content)) {
      flags |= NoFileSystem;
    } else if (content.empty()) {
      content = stringProperty(properties, "Content Hint");
      if (content.empty()) {
        flags |= NoContentInformation;
        if (s.e_fsType >= KVMediaFSType::Unknown) flags |= NoFileSystem;
      } else if (isOneOf(content, notFileSystemTypes) || content.find("partition") != std::string::npos) {
        flags |= NoFileSystem;
      }
    }

    // The membership bits follow the content as it is now: a medium whose type changed loses them.
    flags &= ~(CoreStorageMember | KVMediaAttributes::APFSReferenceContainer | KVMediaAttributes::APFSMember);
    if (flags & NoFileSystem) {
      if (content == logicalVolumeMemberType) flags |= CoreStorageMember;
      if (content == poolReferenceContainerType) flags |= KVMediaAttributes::APFSReferenceContainer;
      if (content == poolPhysicalStoreType) flags |= KVMediaAttributes::APFSMember;
    }

    if (content == poolVolumeType) {
      flags |= Restricted | APFSVolume;
      s.e_fsType = KVMediaFSType::APFS;
    } else {
      flags &= ~(Restricted | APFSVolume);
      if (s.e_fsType == KVMediaFSType::APFS) s.e_fsType = KVMediaFSType::Unknown;
    }

    flags = isOneOf(content, raidMemberTypes) ? flags | RAIDMember : flags & ~RAIDMember;
    flags = isOneOf(content, softRAIDTypes) ? flags | SoftRAID : flags & ~SoftRAID;

    const platform::Value* uuid = platform::find(properties, "UUID");
    const platform::Value* raid = platform::find(properties, "RAID");
    const platform::Value* logicalVolume = platform::find(properties, "CoreStorage");
    if (raid && raid->int_or(0) > 0) {
      flags |= RAIDSet;
      if (uuid) s.e_values[std::string(KVMediaRAIDUUIDKey)] = *uuid;
      if (platform::find(properties, "SoftRAID Volume ID")) flags |= SoftRAID;
    } else if (logicalVolume && logicalVolume->bool_or(false)) {
      flags |= CoreStorageVolume;
      if (uuid) s.e_values[std::string(KVMediaRAIDUUIDKey)] = *uuid;
      if (const platform::Value* group = platform::find(properties, "CoreStorage LVG UUID"))
        s.e_values[std::string(KVMediaCoreStorageGroupUUIDKey)] = *group;
    } else {
      flags &= ~RAIDSet;
      if (auto found = s.e_values.find(KVMediaRAIDUUIDKey); found != s.e_values.end()) {
        droppedUUID = std::move(found->second);
        s.e_values.erase(found);
      }
    }

    flags = trueProperty(properties, "Encrypted") ? flags | Encrypted : flags & ~Encrypted;
    flags = trueProperty(properties, "CaseSensitive") ? flags | CaseSensitive : flags & ~CaseSensitive;

    const platform::Value* roles = platform::find(properties, "Role");
    if (roles && roles->as_array()) {
      std::vector<std::string> names;
      for (const platform::Value& role : *roles->as_array())
        if (const std::string* name = role.as_string()) names.push_back(*name);
      flags |= KVMediaAPFSRoleAttributes(names);
    } else {
      flags &= ~APFSRolesMask;
    }
    s.e_attributeFlags = flags;

    if (uuid && uuid->as_string() && !uuid->as_string()->empty()) s.e_uuid = *uuid->as_string();
  }
  droppedService = std::move(s.e_smartService);
  s.e_smartService = nullptr;
}

void KVMedia::setIsMounted(const KVMediaMountRecord* record) {
  if (!record) {
    std::shared_ptr<KVMediaImage> droppedIcon;  // released after the lock
    WriteLock guard = writeLock();
    State& s = state_;
    if (!(s.e_attributeFlags & Mounted)) return;
    s.e_attributeFlags &= ~(Mounted | HasPermissions | VolumeWritable);
    s.e_fsBlockSize = 0;
    s.e_blockCount = 0;
    s.e_blockAvail = 0;
    s.e_blockFree = 0;
    s.e_lastFSUpdate = 0;
    s.e_size = numberProperty(s.e_media, "Size");
    s.e_where.reset();
    if (s.e_attributeFlags & CustomIcon) {
      s.e_attributeFlags &= ~CustomIcon;
      droppedIcon = std::move(s.e_icon);
      s.e_icon = nullptr;
    }
    guard.unlock();
    // The name is the device's again (the disk service describes it), no longer the mounted volume's.
    bool renamed = false;
    fsInfoUsingCache(false, renamed);
    KVPostMediaNotification(KVMediaNotificationUnmounted, self());
    if (renamed) KVPostMediaNotification(KVMediaNotificationRenamed, self());
    return;
  }

  const int32_t code = fileSystemCode(record->kind);
  WriteLock guard = writeLock();
  State& s = state_;
  const bool wasMounted = (s.e_attributeFlags & Mounted) != 0;
  // The record of a mount already known keeps what the volume itself made of its kind (an HFS+
  // variant, ext2 with a journal): the refresh below reads that again, and a reader in between
  // must not see the volume turn plain HFS or ext2 for a moment.
  const bool refined = wasMounted && ((code == KVMediaFSType::HFS && s.e_fsType >= KVMediaFSType::HFSPlus &&
                                       s.e_fsType <= KVMediaFSType::HFSPlusCaseSensitive) ||
                                      (code == KVMediaFSType::Ext2 && s.e_fsType == KVMediaFSType::Ext3));
  if (!refined) s.e_fsType = code;
  s.e_attributeFlags |= Mounted;
  // An audio disc's content says "no file system", but its tracks mount as one.
  if (code == KVMediaFSType::AudioCD) s.e_attributeFlags &= ~NoFileSystem;
  if (record->read_only) {
    s.e_attributeFlags &= ~VolumeWritable;
  } else {
    s.e_attributeFlags |= VolumeWritable;
  }
  if (!record->ignores_ownership) s.e_attributeFlags |= HasPermissions;
  // A file system that did not answer keeps the figures it gave last.
  if (record->has_figures) {
    s.e_fsBlockSize = record->block_size;
    s.e_blockCount = record->total_blocks;
    s.e_size = record->total_blocks * record->block_size;
    s.e_blockAvail = record->available_blocks;
    s.e_blockFree = record->free_blocks;
  }
  s.e_where = record->mount_point;
  guard.unlock();

  if (!wasMounted) loadCustomVolumeIcon();
  // The volume's own figures: its name, counts, capabilities and the variant of an HFS+ volume,
  // which the mount's kind alone does not tell.
  bool renamed = false;
  fsInfoUsingCache(false, renamed);
  if (code == KVMediaFSType::Ext2 && hasJournal()) {
    guard.lock();
    s.e_fsType = KVMediaFSType::Ext3;
    guard.unlock();
  }
  if (!wasMounted) KVPostMediaNotification(KVMediaNotificationMounted, self());
  // The mount first, then the name it brought.
  if (renamed) KVPostMediaNotification(KVMediaNotificationRenamed, self());
}

std::optional<platform::Dictionary> KVMedia::iconDescription() const {
  ReadLock guard = readLock();
  return state_.e_iconDesc;
}
