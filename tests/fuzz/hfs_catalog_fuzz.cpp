// Opens an HFS+ volume image from the fuzzer's bytes, walks its catalog, renames it and grows it
// by 64 KiB, all inside an in-memory file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "foundation/u8string.h"
#include "storage/hfs_volume.h"

namespace {
void quiet(const char*, ...) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hfs_log = quiet;
  int fd = memfd_create("hfs", MFD_CLOEXEC);
  if (fd < 0) return 0;
  const off_t deviceBytes = static_cast<off_t>((size + 65536 + 511) / 512 * 512);
  if (ftruncate(fd, deviceBytes) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  HFSVolume* volume = nullptr;
  if (hfs_open(fd, &volume, nullptr) == 0) {
    // The editor writes only disks: the in-memory file stands for one of 512-byte blocks.
    volume->deviceBlockSize = 512;
    volume->deviceBytes = static_cast<uint64_t>(deviceBytes);
    HFSCatalog* catalog = nullptr;
    if (hfs_catalogOpen(volume, &catalog) == 0) {
      if (uint8_t* root = hfs_catalogRoot(catalog)) {
        size_t records = 0;
        hfs_walkCatalog(catalog, WalkNode{root, catalog->rootNode},
                        [&records](const WalkNode&, const WalkKey& key) {
                          records += key.size;
                          return false;
                        });
      }
      hfs_volumeNameOverwrite(catalog, korvane::u8string("Ondavia \u00e9"));
      hfs_catalogClose(catalog);
    }
    hfs_resize(volume, static_cast<uint64_t>(deviceBytes));
    hfs_close(volume);
  }
  close(fd);
  return 0;
}
