// media/tool_view/: what the tool uses of the media framework: the disk snapshot, the mounted-volume
// list and unmount-all. It may use the medium, the registry and the extensions.
//
// The tool's view of the machine's disks: a plain snapshot (KV::Disk records, one per disk with
// its partitions one level below) made from the live media registry, and the unmount of the
// medium behind a record. Everything here runs on the main thread, where the media
// notifications arrive.
//
// The first KV::get_disks makes the one KVDisksManagerOSX, which starts the registry and runs the
// main run loop until the registry has found the media present at start (at most 2 seconds).
// Every call brings the registry's mount state up to date first, so that a volume that another
// program mounted a moment ago shows as mounted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/disk_manager_lock.h"
#include "media/medium/media.h"
#include "media/registry/media_controller.h"
#include "media/tool_view/volumes.h"
#include "platform/runtime/notification_center.h"

namespace KV {

// A medium's icon twice: at full size, and a copy sized 16 by 16 points. Both empty when the
// medium has none (always in the tool, which has no image class).
struct Icon {
  IconImage image;
  IconImage image16;
};

// One disk or partition.
struct Disk {
  uint64_t size = 0;
  uint32_t sectorSize = 0;
  std::string devicePath;  // the raw device path
  std::string vendor;      // of a root medium without a preferred name
  std::string model;
  std::string name;
  int32_t bus = 0;         // busCode
  bool readOnly = true;
  bool removable = false;
  bool ejectable = false;
  Icon icon;
  std::vector<Disk> children;  // a root medium's partitions; empty in a child record
  bool mounted = false;
  std::string mountPoint;
  std::string serialNumber;
};

// Bus codes of a record.
namespace DiskBus {
inline constexpr int32_t Unknown = 0;
inline constexpr int32_t USB = 1;
inline constexpr int32_t FireWire = 2;
inline constexpr int32_t SATA = 3;
inline constexpr int32_t ATA = 4;
inline constexpr int32_t SCSI = 5;
inline constexpr int32_t ATAPI = 6;
inline constexpr int32_t SAS = 7;
inline constexpr int32_t SD = 8;
inline constexpr int32_t Virtual = 9;
inline constexpr int32_t Thunderbolt = 10;
inline constexpr int32_t ESATA = 11;
inline constexpr int32_t PCI = 12;
inline constexpr int32_t RAM = 13;
inline constexpr int32_t PCIExpress = 15;
}  // namespace DiskBus

// The bus code of a medium's transport bus bits; `fallback` for bits without one.
int32_t busCodeForTransportBus(uint32_t transportBus, int32_t fallback);

// Told when the disks change; nothing in this program registers one.
class DiskObserver {
 public:
  virtual ~DiskObserver() = default;
  virtual void diskAppeared(const Disk& disk) = 0;
  virtual void diskDisappeared(const Disk& disk) = 0;
};

// The observers, in the order they are called. Changed under the disk manager lock.
std::vector<DiskObserver*>& disk_observers();

// The current disks, in the registry's order (the caller sorts them). Main thread only, without
// the disk manager lock held: it takes that lock for the whole call. The first call may run the
// main run loop for up to 2 seconds. Empty when the registry cannot be had.
std::vector<Disk> get_disks();

}  // namespace KV

class KVDisksManagerOSX final : public std::enable_shared_from_this<KVDisksManagerOSX> {
  struct Passkey {};

 public:
  // The longest the first list waits for the media present at start.
  static constexpr double initialMediaSeconds = 2.0;
  // The slices in which the main run loop runs meanwhile.
  static constexpr double initialSliceSeconds = 0.05;
  // How long observers wait after the last of a burst of new media.
  static constexpr double appearedQuietSeconds = 0.25;
  // The longest a list waits for the registry's mount state to catch up.
  static constexpr double mountStateSeconds = 5.0;

  // The one manager, made (with the wait for the initial media) by the first call.
  static std::shared_ptr<KVDisksManagerOSX> shared();

  explicit KVDisksManagerOSX(Passkey);
  KVDisksManagerOSX(const KVDisksManagerOSX&) = delete;
  KVDisksManagerOSX& operator=(const KVDisksManagerOSX&) = delete;

  // Rebuilds the list from the registry: each root medium with its children.
  void updateDisks();
  // A copy of the list.
  std::vector<KV::Disk> disks() const;
  // Brings the registry's mount state up to date; false when it did not catch up in time.
  bool synchronizeMountState();

  // Unmounts the medium of the record: a whole disk with every volume on it, waiting (running the
  // run loop) until all are done, and answering whether they all went; anything else by starting
  // its unmount, answering whether it started. False for a record without a registered medium.
  bool unmount(const KV::Disk* disk);
  // The registered medium of the record; null for none.
  std::shared_ptr<KVMedia> mediaForDisk(const KV::Disk* disk) const;
  // The top-level record with the medium's current size and raw device path; a default record
  // when none matches (always for a partition).
  KV::Disk existingDiskForMedia(const std::shared_ptr<KVMedia>& media) const;

  // Notification handlers.
  void mediaNotification(const platform::runtime::Notification& notification);
  void mediaDisappeared(const platform::runtime::Notification& notification);
  void initialMediaAppearedFinished();
  void mediaAppeared();

  // Forgets the one manager, for tests. No notification may be on its way to it.
  static void resetForTesting();

 private:
  void init();
  void notifyObservers(bool appeared, const KV::Disk& disk);

  std::shared_ptr<KVMediaController> mediaController_;
  std::atomic<bool> haveInitialMedia_{false};
  std::vector<KV::Disk> disks_;
  mutable std::mutex lock_;
};

// Fills `disk` from the medium.
void diskFromMedia_(KV::Disk& disk, const std::shared_ptr<KVMedia>& media);
