/*
 * Combines what the probe's tags say with what the medium itself says through `fd`. The TYPE tag
 * picks the file-system code, and for HFS+ and ext it also decides which on-disk structure is read
 * for details. The flags start false and are filled in along the way, so a detail that could not
 * be read is answered as false. Text passes through one filter before it enters the dictionary.
 */
#include "programs/dmprobe/probe_answer.h"

#include <utf8.h>

#include <string>

#include "platform/disk_geometry.h"
#include "platform/filesystem_kind.h"
#include "storage/ext_superblock.h"
#include "storage/hfs_volume_info.h"

namespace dmprobe {
namespace {

// Labels are read from the medium as they are stored: FAT keeps them in a code page, so they
// need not be UTF-8, and a property list cannot carry control characters.
std::string printable(const std::string& text) {
  // This must run before the byte filter: in valid UTF-8 the bytes of multi-byte characters are
  // 0x80 or above, so dropping control bytes cannot split one.
  std::string valid = utf8::replace_invalid(text);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
  return out;
}

void put_text(platform::Dictionary& answer, const char* key, const std::string& text) {
  // A text that is empty after filtering leaves its key out, and the "uuid" test in probe_answer
  // relies on that.
  const std::string value = printable(text);
  if (!value.empty()) answer[key] = value;
}

}  // namespace

platform::Dictionary probe_answer(int fd, const platform::BlockProbeResult& probe) {
  platform::Dictionary answer;
  bool journaled = false, embedded = false, softwareLocked = false, blessed = false, hardwareLocked = false;
  int32_t code = platform::fs_code_none;

  if (probe.has_filesystem()) {
    const std::string type = probe.tag("TYPE");
    code = platform::filesystem_code(platform::filesystem_kind(type));
    if (type == "hfsplus") {
      // The kind name covers HFS and HFS+ alike; the variant comes from the volume.
      code = platform::fs_code_hfs_plus;
      HFSVolumeInfo info;
      // On failure the code stays plain HFS+ and the geometry keys are absent.
      if (hfs_volumeInfo(fd, &info) == 0) {
        code = platform::hfs_plus_code(info.caseSensitive, info.journaled);
        journaled = info.journaled;
        embedded = info.embedded;
        softwareLocked = info.softwareLocked;
        hardwareLocked = info.hardwareLocked;
        blessed = info.blessed;
        answer["fsBlockSize"] = info.blockSize;
        answer["fsBlockCount"] = info.totalBlocks;
        answer["fsFreeBlockCount"] = info.freeBlocks;
      }
    } else if (type == "ext2" || type == "ext3" || type == "ext4") {
      // Without an answer from the superblock the type name decides: ext3 counts as journaled,
      // ext2 and ext4 do not.
      journaled = ext_has_journal(fd).value_or(type == "ext3");
    }
    put_text(answer, "uuid", probe.tag("UUID"));
    put_text(answer, "name", probe.tag("LABEL"));
  }

  bool readOnly = false;
  if (platform::disk_read_only(fd, &readOnly) == 0) hardwareLocked = hardwareLocked || readOnly;

  answer["fstype"] = code;
  answer["journaled"] = journaled;
  answer["embedded"] = embedded;
  answer["hLocked"] = hardwareLocked;
  answer["sLocked"] = softwareLocked;
  answer["blessed"] = blessed;
  // Looks at the answer, not the tag, so a UUID that filtered down to nothing also gets the
  // substitute.
  if (!answer.count("uuid")) {
    const std::string entry = probe.tag("PART_ENTRY_UUID");
    put_text(answer, "genuuid", entry.empty() ? probe.tag("PTUUID") : entry);
  }
  return answer;
}

}  // namespace dmprobe
