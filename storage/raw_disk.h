// KV::RawDisk: the handle of one disk device (a whole disk or a partition): it names the device,
// opens it and reads its geometry. It has no read or write members: users do positional I/O on
// `fd` (kv_pread/kv_pwrite) or hand `fd` to the HFS+ volume editor.
//
// Only a block device is a disk: anything else (a regular file above all, which a mistyped
// destination would overwrite) fails to open with EINVAL. The storage layer's own tests reach
// their image files through RawDiskImageFiles, which nothing in the tool uses: to such a handle
// a regular file is a disk of 512-byte blocks, its size from fstat.
#pragma once

#include <cstdint>
#include <string>

namespace KV {

struct RawDiskImageFiles;

class RawDisk {
 public:
  // Largest transfer assumed when the driver does not say.
  static constexpr uint64_t kDefaultMaxTransfer = 0x20000;

  // Nothing is opened. A device name becomes its device path (platform/device_names.h);
  // a path is used unchanged.
  explicit RawDisk(const std::string& name);
  // Closes the descriptor (after fsync when it was opened for writing); a failing close leaves
  // its errno in `error`.
  virtual ~RawDisk();
  RawDisk(const RawDisk&) = delete;
  RawDisk& operator=(const RawDisk&) = delete;

  // Opens `path` with O_RDONLY, O_WRONLY or O_RDWR (close-on-exec is added) and reads the
  // geometry; a descriptor still open is closed first. A device opened for writing is opened
  // exclusively (O_EXCL) and must not be in use (platform/sys/device_in_use.h: on the system
  // disk, read by a loop device, built on, or mounted): the kernel then refuses to mount it while
  // it is open, and nothing that lives on its bytes is written under its feet. False with the
  // reason in `error`: the errno of the failed call (EBUSY for a device in use), EINVAL for
  // something that is not a block device and for a zero geometry, EROFS for a read-only device
  // opened for writing. After a failure past the open call the descriptor stays in `fd` until
  // the next open or the destructor.
  bool open(int flags);
  // Puts what was written so far on the device, past every cache (fsync). False with its errno
  // in `error`.
  bool flush();
  // Closes the descriptor if one is open (after fsync when it was opened for writing) and sets
  // `fd` to -1. False when the sync or the close failed, with its errno in `error`.
  bool close();

  std::string path;           // what open() opens
  int fd = -1;                // open descriptor, -1 when closed
  int error = 0;              // errno of the last failure, 0 for none
  uint32_t blockSize = 0;     // bytes per block
  uint64_t blockCount = 0;    // number of blocks
  uint64_t maxTransfer = 0;   // largest single transfer in bytes

 private:
  // Fills the geometry of a block device (or of a regular file, for a handle of the tests);
  // false with `error` set.
  bool readGeometry();

  bool writable_ = false;
  bool imageFiles_ = false;  // set through RawDiskImageFiles only
  friend struct RawDiskImageFiles;
};

}  // namespace KV
