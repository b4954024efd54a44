// Mounting and unmounting the volumes of the machine's disks, for the stand-in programs and the
// disk-arbitration stand-in.
//
// A volume is mounted with the driver that its file system needs, through the kernel by way of
// libmount; HFS+ goes to a FUSE server (guestmount) only when the kernel answers that it has no
// such file system. The kernel is always asked first: a driver that is a module not loaded yet
// is loaded by that first mount (/proc/filesystems lists it only afterwards). Without a given place it goes on a new
// folder in the media folder named after its label, and that folder goes again with the mount.
// Volumes from outside are mounted without set-user-id programs or device nodes taking effect.
// An unmount is never lazy: a volume in use stays mounted and the unmount fails, and the unmount
// of a FUSE mount returns only when its server has written everything and ended; it fails when
// that server failed or what it wrote did not reach the device (guest_mount.h). An unmount may
// be forced, which the kernel honours for network file systems only; a FUSE mount is never
// forced, since that would lose what its server had not yet written.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/volumes/deferred_finder_info.h"
#include "platform/guest_appliance.h"
#include "platform/volumes/guest_mount.h"
#include "platform/volumes/kernel_mount.h"
#include "platform/volumes/mount_record.h"
#include "platform/volumes/volume_error.h"

namespace platform::volumes {

// How the kernel is asked for a mount: kernel_mount's arguments and answer.
using kernel_mounter = std::function<bool(const std::string& device, const std::string& type,
                                          const std::string& mount_point, const std::string& options,
                                          volume_error& error)>;

// Where the operations keep what they make and find what they run, and how they ask the kernel;
// tests give their own.
struct volume_places {
  std::string media_dir = "/media";
  std::string record_dir = default_record_dir;
  boot_id_source boot_id = kernel_boot_id;
  std::string guestmount = default_guestmount;
  std::chrono::milliseconds guestmount_start_limit = volumes::guestmount_start_limit();
  guest_appliance::check_places appliance{};
  kernel_mounter kernel = kernel_mount;
};

struct mount_request {
  std::string device;       // a device path ("/dev/sdb2") or a kernel name ("sdb2")
  bool read_only = false;
  std::string mount_point;  // an existing absolute folder; empty for a new one in the media folder
};

struct mounted_volume {
  std::string device;       // canonical device path
  std::string mount_point;
  std::string type;         // blkid's type of the file system ("ext4", "hfsplus")
  std::string label;
  bool already_mounted = false;  // it was mounted before: nothing was done
};

// Mounts the volume on `request.device`. A volume that is mounted already is reported with its
// (topmost) mount point and left as it is. A read-write mount that would come up read-only (a
// write-protected device, an HFS+ volume that was not cleanly unmounted) fails with EROFS and
// leaves nothing mounted. False with an errno value and a message on failure.
bool mount_volume(const mount_request& request, mounted_volume& out, volume_error& error,
                  const volume_places& places = {});

struct unmounted_volume {
  std::string mount_point;
  std::string source;  // the device, as the mount table named it
  // File-manager information that the volume's FUSE server could not store, to be written into
  // the volume's catalog on the device now that nothing has it mounted.
  std::vector<deferred_finder_info> deferred;
  std::string type;     // the file-system type as the mount table named it ("ext4", "fuse")
  std::string options;  // the mount's and the file system's options as the mount table showed them
  bool folder_removed = false;  // the mount point was made for the mount, and went with it
};

// How long an unmount waits for the FUSE server of the volume to end: the server writes out what
// it holds and stops its machine after the unmount; that takes seconds, but never minutes.
inline constexpr std::chrono::milliseconds server_end_limit = std::chrono::minutes(2);

// Unmounts what `target` names: a mount point (its topmost mount), or a device (a path or a
// kernel name), every mount of which goes. `unmounted` receives the volumes in the order they
// were unmounted. EINVAL when nothing is mounted there, EBUSY for a volume in use, ETIMEDOUT when
// the file system at `target` does not answer a look (its server hangs: platform/sys/bounded_look.h),
// ECANCELED when the run was canceled during that look; EIO when the file-system server of a volume
// that went failed, or what it wrote did not reach the device (the volume is in `unmounted` then:
// it is no longer mounted, but its data is not safe). A volume whose server has not ended within
// server_end_limit after the unmount, or by a cancel of the run (platform/child_wait.h), fails it
// with ETIMEDOUT or ECANCELED: it is gone from the mount table, with its record and the folder made
// for it, but is not in `unmounted`, as its server may still be writing to the device.
bool unmount_volume(const std::string& target, std::vector<unmounted_volume>& unmounted, volume_error& error,
                    const volume_places& places = {}, bool force = false);

// Mounts again a volume that an unmount took away, as it was: the same source on the same place
// (made again when it went with the unmount), with the options the mount table showed; a volume
// that a FUSE server served is served again, read-only when it was. False with an errno value
// and a message; nothing is left mounted then.
bool remount_volume(const unmounted_volume& volume, volume_error& error, const volume_places& places = {});

// Unmounts every mount of the disk `disk` (a path or a kernel name) and of its partitions; a disk
// with nothing mounted is no failure. Stops at the first volume that stays mounted.
bool unmount_disk(const std::string& disk, std::vector<unmounted_volume>& unmounted, volume_error& error,
                  const volume_places& places = {}, bool force = false);

// The canonical path ("/dev/loop3p2") and device number of a block device given by path or by
// kernel name (platform/sys/block_device_node.h). ENOTBLK for anything that is not a block
// device.
bool resolve_block_device(const std::string& device, std::string& path, uint64_t& number, volume_error& error);

}  // namespace platform::volumes
