// The finishing chain as the tool runs it on a freshly cloned volume: open, grow to the
// device's size, new identifier, rename, clear the open folder, close.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "foundation/u8string.h"
#include "platform/disk_geometry.h"
#include "storage/hfs_volume.h"

namespace qmtest {

struct FinishResults {
  int open = -1, resize = -1, newId = -1, catalog = -1, clean = -1;
  bool renamed = false;
  bool all_succeeded() const {
    return open == 0 && resize == 0 && newId == 0 && catalog == 0 && renamed && clean == 0;
  }
};

// Runs the chain on `device`, calling `after_step` (when given) with the step's name after each
// step that succeeded.
inline FinishResults finish_volume(const std::string& device, const std::string& name,
                                   const std::function<void(const char*)>& after_step = {}) {
  auto done = [&after_step](const char* step) {
    if (after_step) after_step(step);
  };
  FinishResults r;
  int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return r;
  uint32_t blockSize = 0;
  uint64_t blockCount = 0;
  platform::disk_block_size(fd, &blockSize);
  platform::disk_block_count(fd, &blockCount);
  HFSVolume* volume = nullptr;
  HFSCatalog* catalog = nullptr;
  r.open = hfs_open(fd, &volume, nullptr);
  if (r.open == 0 && (r.resize = hfs_resize(volume, uint64_t{blockSize} * blockCount)) == 0)
    done("resize");
  if (r.resize == 0 && (r.newId = hfs_newVolumeID(volume)) == 0) done("new identifier");
  if (r.newId == 0) r.catalog = hfs_catalogOpen(volume, &catalog);
  if (r.catalog == 0 && (r.renamed = hfs_volumeNameOverwrite(catalog, korvane::u8string(name))))
    done("rename");
  if (r.renamed && (r.clean = hfs_cleanOpenDir(volume)) == 0) done("clean open folder");
  hfs_catalogClose(catalog);
  hfs_close(volume);
  fsync(fd);
  close(fd);
  return r;
}

}  // namespace qmtest
