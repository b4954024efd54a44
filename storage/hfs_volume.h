// In-place editor of an HFS+ volume on a device or image file (format: Apple TN1150): open,
// header writes, resize with the allocation bitmap, new volume identifier, catalog walk and
// volume rename, clearing of the folder opened at mount. It edits an unmounted volume through
// a descriptor it does not own; the journal is not replayed or read.
//
// A procedural module: plain structures made by open functions and freed by close functions.
// Every operation returns 0 or an errno value (ENOENT, ENOMEM, ENODEV, EINVAL, EFBIG, ERANGE, or
// the errno of a failed system call); the rename answers true or false. Everything read from the
// volume is treated as outside input: a malformed volume gives an error, never a write outside
// the structure being edited.
//
// The finishing step of a freshly cloned volume, in order:
//   hfs_open, hfs_resize (to the device size), hfs_newVolumeID, hfs_catalogOpen,
//   hfs_volumeNameOverwrite, hfs_cleanOpenDir, then hfs_catalogClose and hfs_close.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/hfs_catalog.h"
#include "storage/hfs_fork.h"
#include "storage/hfs_resize.h"
#include "storage/hfs_write_record.h"

// The open-volume handle.
struct HFSVolume {
  uint8_t header[512];          // the volume header as on disk (big-endian); edited here, then written
  uint64_t embeddedOffset;      // byte offset of a volume inside an HFS wrapper; 0 when not wrapped
  uint64_t deviceBytes;         // size of the device or image file
  uint32_t deviceBlockSize;     // device block size; 0 for an image file or anything else: not writable
  int fd;                       // the caller's descriptor; not owned
  uint32_t allocationBlockSize; // the header's block size, host order
  uint32_t totalBlocks;         // the header's total blocks, host order, kept equal to it
  HFSWriteRecord* writeRecord;  // when set by the caller, every device write is noted there; not owned
};

// Allocation block sizes the editor accepts: powers of two in this range. The upper bound keeps
// the header node, the root node and one more node within the catalog walker's node area.
inline constexpr uint32_t hfs_minAllocationBlockSize = 512;
inline constexpr uint32_t hfs_maxAllocationBlockSize = 1u << 20;

// The module's diagnostics: printf-style, one message per call, no trailing newline.
using HFSLogFunction = void (*)(const char* format, ...);
// Prints the formatted message, escaped, as one line on standard output (foundation/stdout_writer.h).
void hfs_defaultLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The module-wide log function; hfs_defaultLog unless replaced.
extern HFSLogFunction hfs_log;

// Opens the HFS+ (or HFSX) volume on `fd`, also when it sits inside an HFS wrapper. On success
// *volume is a new handle and the result is 0; otherwise *volume is null and the result an errno
// value (EINVAL: no HFS+ volume, or a block size outside the accepted range). With
// `wrapperRecord` (162 bytes), a wrapper's master directory block is copied there (its first two
// bytes are 0 when there is none); an HFS volume without an embedded HFS+ volume then gives 0
// and no handle.
int hfs_open(int fd, HFSVolume** volume, uint8_t* wrapperRecord);

// Frees the handle (null allowed); the descriptor stays open.
void hfs_close(HFSVolume* volume);

// Stamps and counts the header, writes it at 1024 and 1024 bytes before the device's end (each
// in a zeroed allocation-block-sized region), and, when `extraEnd` is not negative, also 1024
// bytes before `extraEnd` (not reported). Then flushes the device. 0 or an errno value; ENODEV
// when the descriptor has no known block size, ENOTSUP for a volume inside a wrapper.
int hfs_writeVolumeHeader(HFSVolume* volume, int64_t extraEnd);

// Gives the volume a new random 64-bit identifier and writes the header. 0 or an errno value.
int hfs_newVolumeID(HFSVolume* volume);

// Clears the folder that opens when the volume is mounted, and writes the header.
int hfs_cleanOpenDir(HFSVolume* volume);
