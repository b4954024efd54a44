/*
 * Collects one unmounted volume's deferred entries by catalog item and hands them to the HFS+
 * catalog in a single call. The descriptor is opened first and outlives the volume and catalog
 * handles built on it. Success is reported only after the final fsync.
 */
#include "programs/diskutil/deferred_finder_info_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/unique_descriptor.h"
#include "storage/hfs_catalog.h"
#include "storage/hfs_finder_info.h"
#include "storage/hfs_volume.h"

namespace diskutil {
namespace {

bool failed(std::string& error, const std::string& device, const std::string& what, int code) {
  error = "the file-manager information of " + device + " was not written: " + what + ": " + std::strerror(code);
  return false;
}

}  // namespace

bool write_deferred_finder_info(const platform::volumes::unmounted_volume& volume, std::string& error) {
  if (volume.deferred.empty()) return true;
  const std::string& device = volume.source;
  // Exclusive: nothing may have mounted the volume again since.
  platform::UniqueDescriptor fd(open(device.c_str(), O_RDWR | O_EXCL | O_CLOEXEC));
  if (fd.get() < 0) return failed(error, device, "cannot open it", errno);
  std::map<uint32_t, HFSFinderInfo> infos;
  // A later entry for the same item replaces the earlier one.
  for (const auto& d : volume.deferred) infos[d.item_id] = d.info;

  HFSVolume* hfs = nullptr;
  int rc = hfs_open(fd.get(), &hfs, nullptr);
  // A zero rc without a volume becomes EINVAL, since strerror(0) would describe no error.
  if (rc != 0 || hfs == nullptr) return failed(error, device, "no HFS+ volume", rc != 0 ? rc : EINVAL);
  HFSCatalog* catalog = nullptr;
  rc = hfs_catalogOpen(hfs, &catalog);
  if (rc == 0) rc = hfs_setFinderInfo(catalog, infos);
  // Runs on failure too, releasing the catalog before its volume; rc is examined afterwards.
  hfs_catalogClose(catalog);
  hfs_close(hfs);
  if (rc != 0) return failed(error, device, "cannot write its catalog", rc);
  if (fsync(fd.get()) != 0) return failed(error, device, "cannot flush it", errno);
  return true;
}

}  // namespace diskutil
