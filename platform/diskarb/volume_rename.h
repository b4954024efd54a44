// Renaming the volume on a medium, each kind of file system with its own tool: HFS+ (and HFSX)
// with the diskutil program beside the tool ("renameVolume", the project's HFS+ editor), which
// rewrites the name in place on the unmounted device; ext2,
// ext3 and ext4 with e2label; FAT with fatlabel. Other file systems cannot be renamed here.
//
// Mounted volumes: ext2/3/4 are renamed mounted or not, as their kernel driver allows. HFS+ is
// never edited under a mounted file system (the kernel's or a FUSE server's cache would write
// over the edit, or be contradicted by it), and neither is FAT.
//
// The HFS+ editor rewrites the name in the records that hold it without changing their size: a
// shorter name is padded with spaces (which Linux's readers trim), and a longer one than the
// volume's present name is refused rather than cut.
#pragma once

#include <string>

#include "platform/block_probe.h"
#include "platform/bundle.h"
#include "platform/sys/mount_table.h"

namespace platform::diskarb {

// Where a rename finds what it needs. Defaults: libblkid, this process's mount table, the
// label programs where Debian installs them, the diskutil program beside the tool.
struct RenameTools {
  const BlockProber* prober = nullptr;
  const char* mountinfo = sys::default_mountinfo;
  std::string hfs_rename = bundle::program_path("diskutil");
  std::string e2label = "/usr/sbin/e2label";
  std::string fatlabel = "/usr/sbin/fatlabel";
};

// The longest names the labels hold, in bytes.
inline constexpr size_t max_ext_label = 16;
inline constexpr size_t max_fat_label = 11;

// Gives the volume on medium `name` (a kernel name) the name `new_name` (UTF-8). 0 when it is
// done; EINVAL for a `name` that is no kernel name, or an empty, invalid or too long new name;
// ENOENT when there is no such block device; EBUSY when an HFS+ or FAT volume is mounted or the
// device is in exclusive use; ENOTSUP when there is no file system of a kind named above, or its
// program is missing; EIO when the program or the editor failed (with `message` given, the
// program's output goes there); otherwise the errno of the call that failed.
int rename_volume(const std::string& name, const std::string& new_name, std::string* message = nullptr,
                  const RenameTools& tools = {});

}  // namespace platform::diskarb
