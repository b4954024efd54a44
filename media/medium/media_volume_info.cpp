/*
 * Keeps a volume's name, space and file counts, and answers for sizes, UUID and I/O statistics.
 * fsInfoUsingCache does the central work: it reads a mounted volume with no lock held, stores the
 * result under the write lock and posts its notices after the release, while an unmounted medium
 * gets its name from the disk service. availableSize, fileCount and dirCount refresh through it
 * and then return what is stored. The block figures prefer the probe's answer, and UUID and
 * statistics are cached on their own.
 */
#include <algorithm>
#include <limits>

#include "media/extensions/byte_count_format.h"
#include "media/medium/media.h"
#include "media/medium/media_attributes.h"
#include "media/medium/media_services.h"
#include "media/medium/media_log.h"
#include "media/medium/volume_attributes.h"
#include "platform/clock.h"
#include "platform/diskarb/description_keys.h"
#include "platform/filesystem_kind.h"
#include "platform/iokit/service_lookup.h"
#include "platform/sys/volume_name.h"
#include "platform/sys/volume_read.h"
#include "platform/sys/volume_statistics.h"
#include "platform/sysctl.h"

using namespace KVMediaAttributes;

namespace {

// How long a volume's information counts as fresh, in seconds.
constexpr int64_t fsInfoLifetime = 5;
// How long cached I/O statistics are valid, in seconds.
constexpr double statisticsLifetime = 1;

int64_t wholeSecondsNow() { return static_cast<int64_t>(platform::seconds_since_1970()); }

uint64_t timesSaturated(uint64_t a, uint64_t b) {
  // A product too large for 64 bits stays at the maximum instead of wrapping round to a small
  // size. Testing b first keeps a zero out of the division.
  if (b != 0 && a > std::numeric_limits<uint64_t>::max() / b) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

// A number of the probe's answer; nothing when the answer lacks it or it is no count.
std::optional<uint64_t> probedCount(const std::optional<platform::Dictionary>& answer, std::string_view key) {
  const platform::Value* value = answer ? platform::find(*answer, key) : nullptr;
  std::optional<int64_t> number = value && value->is_number() ? value->as_int() : std::nullopt;
  // A negative number is refused, since the cast would turn -1 into the largest count there is.
  if (!number || *number < 0) return std::nullopt;
  return static_cast<uint64_t>(*number);
}

std::optional<std::string> descriptionString(const std::optional<platform::Dictionary>& description, const char* key) {
  const platform::Value* value = description ? platform::find(*description, key) : nullptr;
  if (!value || !value->as_string()) return std::nullopt;
  return *value->as_string();
}

// The time the system booted, read once; nothing when it cannot be read.
std::optional<double> bootTime() {
  // The first call settles the value, a failure included; later calls do not read again.
  static const std::optional<double> boot = [] () -> std::optional<double> {
    timeval tv{};
    size_t length = sizeof tv;
    if (platform::sysctl_value(platform::KernelValue::boot_time, &tv, &length) != 0) return std::nullopt;
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000;
  }();
  return boot;
}

}  // namespace

// Posts the renaming after the inner call has returned and its lock is gone. Callers of the other
// overload have to post it themselves.
int32_t KVMedia::fsInfoUsingCache(bool useCache) {
  bool renamed = false;
  const int32_t status = fsInfoUsingCache(useCache, renamed);
  if (renamed) KVPostMediaNotification(KVMediaNotificationRenamed, self());
  return status;
}

// Returns 0 when the information is fresh or was read, 22 when an unmounted medium cannot be
// described, and -1 when a mounted volume does not answer or cannot be counted. `renamed` may be
// true together with -1, because the last attempt stores the name before it reports the missing
// counts.
int32_t KVMedia::fsInfoUsingCache(bool useCache, bool& renamed) {
  renamed = false;
  if (useCache) {
    const int64_t now = wholeSecondsNow();
    WriteLock guard = writeLock();
    // Information read at 100 is fresh up to 104 and is read again at 105.
    if (state_.e_lastFSUpdate + fsInfoLifetime > now) return 0;
  }
  const std::optional<std::string> where = mountPoint();
  // Takes the services when they exist and does not make them, so asking for a volume's figures
  // does not set up the registry.
  const std::shared_ptr<KVMediaServices> services = KVMediaExistingServices();

  if (!where) {
    // The disk service describes media that are not mounted; without it nothing can be read.
    std::optional<platform::Dictionary> description;
    if (services && !e_bsdName.empty()) description = services->copyDiskDescription(e_bsdName);
    if (!description || description->empty()) return 22;
    const int64_t now = wholeSecondsNow();
    std::optional<std::string> name =
        descriptionString(description, platform::diskarb::kDADiskDescriptionVolumeNameKey);
    WriteLock guard = writeLock();
    // A description without a name is a label that was removed.
    renamed = storeVolumeName(std::move(name), true);
    state_.e_lastFSUpdate = now;
    guard.unlock();
    KVPostMediaNotification(KVMediaNotificationUpdatedInfo, self());
    return 0;
  }

  // What touches the volume runs apart: a volume whose server stopped answering keeps everything
  // it had (its figures, its name, the time they were read) and is read again later.
  const std::string mountinfo = services ? services->mountinfo() : platform::sys::default_mountinfo;
  // Taken before the read, so the time a slow volume needs counts towards the age of its figures.
  const int64_t now = wholeSecondsNow();
  struct FiguresRead {
    bool read = false;
    KVVolumeFigures figures;
  };
  // Path and mount table are captured by value, so the reader does not depend on the locals of
  // this call.
  const std::optional<FiguresRead> figures = platform::sys::read_volume(*where, [path = *where, mountinfo] {
    FiguresRead answer;
    std::error_code ec;
    answer.read = KVReadVolumeFigures(path, mountinfo, answer.figures, ec);
    return answer;
  });
  if (!figures) return -1;
  // An answer that came but holds no figures leads on to the plainer statistics further down.
  if (figures->read) {
    const KVVolumeAttributes attributes = KVVolumeAttributesOf(
        figures->figures, services ? services->volumeAttributeSources() : KVVolumeAttributeSources{});
    WriteLock guard = writeLock();
    state_.e_fileCount = attributes.fileCount;
    state_.e_dirCount = attributes.dirCount;
    if (state_.e_fsBlockSize != 0) {
      // The figures come in bytes and are kept in file system blocks, which availableSize
      // multiplies back: 8192 bytes at a block size of 4096 are stored as 2. A block size not
      // known yet stores 0 instead of dividing by it.
      state_.e_blockAvail = attributes.availableBytes / state_.e_fsBlockSize;
      state_.e_blockFree = attributes.freeBytes / state_.e_fsBlockSize;
    } else {
      state_.e_blockAvail = 0;
      state_.e_blockFree = 0;
    }
    // An empty name means that none was read, so the stored one stays; an unmounted medium's
    // missing name counts as removed instead.
    if (!attributes.name.empty()) renamed = storeVolumeName(attributes.name, false);
    state_.e_volCaps = attributes.capabilities;
    // For this signature the type code depends on case sensitivity and journalling, which are
    // known only now; other volumes keep the type they have.
    if (attributes.signature == KVHFSPlusSignature) {
      state_.e_fsType = platform::hfs_plus_code((attributes.capabilities & KVMediaVolumeCaps::CaseSensitive) != 0,
                                                (attributes.capabilities & KVMediaVolumeCaps::JournalActive) != 0);
    }
    state_.e_lastFSUpdate = now;
    guard.unlock();
    KVPostMediaNotification(KVMediaNotificationUpdatedInfo, self());
    return 0;
  }

  // What the system keeps about any mount: the name users see and the block counts.
  struct StatisticsRead {
    std::optional<std::string> name;
    bool counted = false;
    platform::sys::volume_statistics statistics;
  };
  const std::optional<StatisticsRead> fallback = platform::sys::read_volume(*where, [path = *where, mountinfo] {
    StatisticsRead answer;
    platform::sys::VolumeNameSources nameSources;
    nameSources.mountinfo = mountinfo.c_str();
    answer.name = platform::sys::volume_name(path.c_str(), nameSources);
    answer.counted = platform::sys::volume_statistics_of(path.c_str(), answer.statistics);
    return answer;
  });
  if (!fallback) return -1;
  const platform::sys::volume_statistics& statistics = fallback->statistics;
  WriteLock guard = writeLock();
  if (fallback->counted) {
    state_.e_lastFSUpdate = wholeSecondsNow();
    state_.e_blockAvail = statistics.available_blocks;
    state_.e_blockFree = statistics.free_blocks;
    // The smaller of the two is subtracted so that odd counts do not wrap: 10 files in total and
    // 12 free give 0.
    state_.e_fileCount = static_cast<uint32_t>(statistics.total_files - std::min(statistics.free_files, statistics.total_files));
  } else {
    // A time of 0 is stale at the next call, which therefore reads again.
    state_.e_lastFSUpdate = 0;
  }
  // A mounted volume that names itself nothing could not be read (it is being unmounted): its
  // name is unknown, not gone.
  renamed = storeVolumeName(fallback->name, false);
  // The lock has to go before the notice, since an observer may ask this medium for its new
  // figures.
  guard.unlock();
  if (!fallback->counted) return -1;
  KVPostMediaNotification(KVMediaNotificationUpdatedInfo, self());
  return 0;
}

// The caller holds the write lock. The result compares the names that users see, not e_volName
// itself: when the probe had already given "Data" and the volume now says "Data" too, e_volName
// changes but nothing is renamed.
bool KVMedia::storeVolumeName(std::optional<std::string> name, bool absentIsRemoved) {
  const std::optional<std::string> shown = shownVolumeName(state_);
  state_.e_volName.swap(name);
  // A volume whose name nobody was shown yet has not been renamed for anyone.
  if (!shown) return false;
  const std::optional<std::string> now = shownVolumeName(state_);
  // Nothing is shown any more, which is a renaming if the caller knows that the label was removed,
  // and no news if the name could not be read.
  if (!now) return absentIsRemoved;
  return *now != *shown;
}

int32_t KVMedia::fsInfo() { return fsInfoUsingCache(true); }

void KVMedia::refreshFSInfo() { fsInfoUsingCache(false); }

// May wait for a read of the volume when no name is known. The cache is passed over because fresh
// figures do not mean that a name came with them.
std::optional<std::string> KVMedia::volumeName() {
  if (std::optional<std::string> known = knownVolumeName()) return known;
  fsInfoUsingCache(false);
  ReadLock guard = readLock();
  return state_.e_volName;
}

std::optional<std::string> KVMedia::knownVolumeName() const {
  ReadLock guard = readLock();
  return shownVolumeName(state_);
}

// The caller holds the lock. The volume's own name wins, and the probed one stands in until there
// is one.
std::optional<std::string> KVMedia::shownVolumeName(const State& state) {
  if (state.e_volName) return state.e_volName;
  auto probed = state.e_values.find(KVMediaProbedNameKey);
  if (probed != state.e_values.end())
    if (const auto* value = std::get_if<platform::Value>(&probed->second))
      if (const std::string* text = value->as_string()) return *text;
  return std::nullopt;
}

uint64_t KVMedia::availableSize() {
  // The status is ignored: after a failed read the figures stored last are returned.
  fsInfo();
  ReadLock guard = readLock();
  return state_.e_blockAvail * state_.e_fsBlockSize;
}

uint64_t KVMedia::fileCount() {
  fsInfo();
  ReadLock guard = readLock();
  return state_.e_fileCount;
}

uint64_t KVMedia::dirCount() {
  fsInfo();
  ReadLock guard = readLock();
  return state_.e_dirCount;
}

uint64_t KVMedia::deviceSize() const {
  lock(false);
  const platform::Value* size = platform::find(state_.e_media, "Size");
  // A missing size, or one that is no number, counts as 0.
  const int64_t bytes = size ? size->int_or(0) : 0;
  unlock();
  return static_cast<uint64_t>(bytes);
}

uint64_t KVMedia::devBlockCount() const {
  const uint64_t bytes = deviceSize();
  const uint32_t block = devBlockSize();
  // An unknown block size gives 0, and a partial block at the end is not counted: 1000 bytes in
  // blocks of 512 make 1.
  return block == 0 ? 0 : bytes / block;
}

uint32_t KVMedia::devBlockSize() const {
  ReadLock guard = readLock();
  return state_.e_devBlockSize;
}

uint64_t KVMedia::fsBlockCount() const {
  lock(false);
  const std::optional<uint64_t> probed = probedCount(state_.e_probedAttributes, "fsBlockCount");
  // The probe's answer wins. The stored count is used while the Mounted flag is set; without it,
  // figures left from an earlier mount would pass for current ones.
  const uint64_t count = probed ? *probed : (state_.e_attributeFlags & Mounted) ? state_.e_blockCount : 0;
  unlock();
  return count;
}

uint64_t KVMedia::fsFreeBlockCount() const {
  lock(false);
  const uint64_t count = probedCount(state_.e_probedAttributes, "fsFreeBlockCount").value_or(0);
  unlock();
  return count;
}

uint32_t KVMedia::fsBlockSize() const {
  lock(false);
  const std::optional<uint64_t> probed = probedCount(state_.e_probedAttributes, "fsBlockSize");
  const uint64_t size = probed ? *probed : (state_.e_attributeFlags & Mounted) ? state_.e_fsBlockSize : 0;
  unlock();
  // A probed size beyond 32 bits is given as 0 and not cut short, which would turn 4294967297 into
  // a block size of 1.
  return size > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(size);
}

// A size of 1000 with 100 free blocks of 4 bytes leaves 600 in use. Without a probed free count
// nothing is free, and the whole size counts as used.
uint64_t KVMedia::deviceUsedSize() const {
  const uint64_t total = size();
  const uint64_t free = timesSaturated(fsBlockSize(), fsFreeBlockCount());
  // Free space beyond the size (a size not known yet, a probe of another volume) leaves nothing in use.
  return free > total ? 0 : total - free;
}

uint64_t KVMedia::usedSize() const { return isMounted() ? space().usedBytes : deviceUsedSize(); }

// Works down from the best source: the mounted volume's statistics, then the figures it gave last,
// then the device's size and the probe. Zero stands for a figure not known, which is what the last
// two steps test.
KVMediaSpaceInfo KVMedia::space() const {
  KVMediaSpaceInfo info;
  if (const std::optional<std::string> where = mountPoint()) {
    // Linux keeps no space that the system could free for important use: nothing is purgeable.
    struct Answer {
      bool counted = false;
      platform::sys::volume_statistics statistics;
    };
    std::optional<Answer> answer = platform::sys::read_volume(*where, [path = *where] {
      Answer read;
      read.counted = platform::sys::volume_statistics_of(path.c_str(), read.statistics);
      return read;
    });
    if (!answer) {
      // The volume does not answer: the figures it gave last.
      ReadLock guard = readLock();
      answer.emplace();
      // Marked as counted so that the stored figures pass through the same sums as fresh ones.
      answer->counted = true;
      answer->statistics.fragment_size = state_.e_fsBlockSize;
      answer->statistics.total_blocks = state_.e_blockCount;
      answer->statistics.available_blocks = state_.e_blockAvail;
      answer->statistics.free_blocks = state_.e_blockFree;
    }
    if (answer->counted) {
      const platform::sys::volume_statistics& statistics = answer->statistics;
      info.totalBytes = timesSaturated(statistics.total_blocks, statistics.fragment_size);
      info.availableBytes = timesSaturated(statistics.available_blocks, statistics.fragment_size);
      if (info.totalBytes != 0) {
        const uint64_t free = timesSaturated(statistics.free_blocks, statistics.fragment_size);
        // Used space comes from the free blocks, not the available ones, so blocks reserved for
        // the superuser do not count as used. A total of 1000 with 300 free gives 700; more free
        // than the total gives 0.
        info.usedBytes = free > info.totalBytes ? info.totalBytes : info.totalBytes - free;
      }
    }
  }
  if (info.totalBytes == 0) info.totalBytes = size();
  if (info.availableBytes == 0) {
    info.usedBytes = deviceUsedSize();
    // Available space is what the device figures leave over: 600 used of 1000 gives 400, and more
    // used than the total gives 0.
    info.availableBytes = info.usedBytes > info.totalBytes ? 0 : info.totalBytes - info.usedBytes;
  }
  return info;
}

std::string KVMedia::prettySize() const { return KV::human_readable_string_from_byte_count(size()); }

std::optional<std::string> KVMedia::copyUUID() const {
  const std::shared_ptr<KVMediaServices> services = KVMediaExistingServices();
  if (!services || e_bsdName.empty()) return std::nullopt;
  return descriptionString(services->copyDiskDescription(e_bsdName), platform::diskarb::kDADiskDescriptionVolumeUUIDKey);
}

// The lock is not held while the disk service is asked, so two threads may both ask and store. A
// missing UUID is not stored, and the next call tries again.
std::optional<std::string> KVMedia::uuidString() {
  {
    ReadLock guard = readLock();
    if (state_.e_uuid) return state_.e_uuid;
  }
  std::optional<std::string> uuid = copyUUID();
  if (uuid) {
    WriteLock guard = writeLock();
    state_.e_uuid = uuid;
  }
  return uuid;
}

// The cached copy lies in the medium's own store and carries its expiry date inside the
// dictionary, so callers receive that entry along with the counters.
std::optional<platform::Dictionary> KVMedia::ioStatistics() {
  const double now = platform::seconds_since_1970();
  if (std::optional<KVMediaStoreValue> cached = valueForUndefinedKey(KVMediaStatisticsKey)) {
    const platform::Value* value = std::get_if<platform::Value>(&*cached);
    const platform::Dictionary* statistics = value ? value->as_dictionary() : nullptr;
    const platform::Value* until = statistics ? platform::find(*statistics, KVMediaStatisticsValidUntilKey) : nullptr;
    // Statistics read at 100.0 are valid until 101.0; at exactly 101.0 they are read again. An
    // entry without a date counts as expired.
    if (until && until->as_date() && until->as_date()->seconds_since_1970 > now) {
      KVMediaLog(6, "%@ iostats cache hit", self());
      return *statistics;
    }
  }
  KVMediaLog(6, "%@ iostats cache miss", self());
  const std::shared_ptr<KVMediaServices> services = KVMediaExistingServices();
  if (!services || e_bsdName.empty()) return std::nullopt;
  const platform::iokit::Entry driver =
      platform::iokit::parent_of_class(services->ioServiceForBSDName(e_bsdName), platform::iokit::class_storage_driver);
  // Leaves the stored entry as it is; being expired, it is not returned by later calls.
  if (!driver) return std::nullopt;
  const std::optional<double> booted = bootTime();

  const platform::Dictionary* counters = driver->property("Statistics").as_dictionary();
  std::optional<platform::Dictionary> statistics;
  if (counters) {
    statistics = *counters;
    // A medium that cannot be ejected is taken to have been attached since the system booted. For
    // an ejectable one that would be a guess, so no time is added.
    if (!isEjectable() && booted) (*statistics)[std::string(KVMediaTimeAttached)] = platform::Date{*booted};
    (*statistics)[std::string(KVMediaStatisticsValidUntilKey)] = platform::Date{now + statisticsLifetime};
  }
  // Without counters nothing is passed on under the key, so old counters are not stored again with
  // a new date.
  setValueForUndefinedKey(statistics ? std::optional<KVMediaStoreValue>(platform::Value(*statistics)) : std::nullopt,
                          KVMediaStatisticsKey);
  return statistics;
}
