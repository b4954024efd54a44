// The probe's answer for one medium: a dictionary of what is on it, from libblkid's probe and,
// for HFS+ and HFSX, the volume's own header.
//
//   "fstype"            file-system code (platform/filesystem_kind.h); 0x8000: no file system
//   "journaled"         the file system keeps an active journal (HFS+, ext)
//   "uuid", "name"      the volume's UUID (or serial number) and name, as blkid reads them
//   "embedded"          an HFS+ volume inside an HFS wrapper
//   "hLocked"           the medium or the volume says it is write-protected
//   "sLocked"           the volume is locked against changes (HFS+)
//   "blessed"           the volume names a folder that holds a system (HFS+)
//   "fsBlockSize", "fsBlockCount", "fsFreeBlockCount"   HFS+ geometry
//   "genuuid"           without a volume UUID: the partition's entry UUID, or the whole disk's
//                       table UUID, so that the medium keeps one identifier across probes
#pragma once

#include "platform/block_probe.h"
#include "platform/value.h"

namespace dmprobe {

// Builds the answer for the device open on `fd` (read only), which `probe` describes.
platform::Dictionary probe_answer(int fd, const platform::BlockProbeResult& probe);

}  // namespace dmprobe
