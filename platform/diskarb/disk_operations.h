// The disk service's operations on media: mount, unmount, eject and rename, each a blocking call
// that answers 0 or an errno value. The media registry runs them away from its own threads and
// reports their outcome when they return, the way the original platform's disk service does its
// work in another process and calls back when it is done.
//
// SystemDiskOperations does them on this machine: mounts through the volume operations (a new
// folder in the media folder named after the label, HFS+ through the kernel or a FUSE server),
// unmounts never lazily, ejects as eject.h says, renames as volume_rename.h says. Tests give the
// registry operations of their own.
#pragma once

#include <string>
#include <system_error>
#include <vector>

#include "platform/bundle.h"
#include "platform/iokit/sysfs_reader.h"
#include "platform/sys/mount_table.h"
#include "platform/volumes/volume_mount.h"

namespace platform::diskarb {

class DiskOperations {
 public:
  virtual ~DiskOperations() = default;

  // Whether the disk service knows a medium of that kernel name: a block device that holds one.
  virtual bool has_disk(const std::string& name) const = 0;
  // Mounts the volume on medium `name` on `mount_point` (empty: a new folder in the media
  // folder); `*where` receives the mount point. A volume mounted already is left as it is.
  virtual int mount(const std::string& name, const std::string& mount_point, bool read_only, std::string* where) = 0;
  // Unmounts every mount of medium `name` (with `whole_disk`, of its disk and every partition of
  // it), topmost first. EINVAL when nothing is mounted; EBUSY when a volume is in use.
  virtual int unmount(const std::string& name, bool force, bool whole_disk) = 0;
  // Ejects the disk of medium `name`.
  virtual int eject(const std::string& name) = 0;
  // Gives the volume on medium `name` the name `new_name`.
  virtual int rename(const std::string& name, const std::string& new_name) = 0;
};

// The kernel names of the devices that an unmount of medium `name` covers: the medium itself, or
// with `whole_disk` its whole disk followed by every partition of that disk. Only the name itself
// when sysfs knows no such device (the unmount then finds no device node); nothing, with ec set,
// when sysfs could not be read.
std::vector<std::string> unmount_scope(const iokit::SysfsReader& sysfs, const std::string& name, bool whole_disk,
                                       std::error_code& ec);

class SystemDiskOperations final : public DiskOperations {
 public:
  // `diskutil` is the stand-in program that unmounts FUSE-served volumes: once their server has
  // ended, it writes into the volume's catalog what the server could not store (file-manager
  // information), which needs the HFS+ editor that only that program links. Devices are read
  // from `sysfs`.
  explicit SystemDiskOperations(volumes::volume_places places = {},
                                std::string diskutil = bundle::program_path("diskutil"),
                                iokit::SysfsReader sysfs = iokit::SysfsReader())
      : places_(std::move(places)), diskutil_(std::move(diskutil)), sysfs_(std::move(sysfs)) {}

  bool has_disk(const std::string& name) const override;
  int mount(const std::string& name, const std::string& mount_point, bool read_only, std::string* where) override;
  int unmount(const std::string& name, bool force, bool whole_disk) override;
  int eject(const std::string& name) override;
  int rename(const std::string& name, const std::string& new_name) override;

 private:
  int unmount_fuse(const sys::mount_entry& mount);

  volumes::volume_places places_;
  std::string diskutil_;
  iokit::SysfsReader sysfs_;
};

}  // namespace platform::diskarb
