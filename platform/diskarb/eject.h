// Ejecting a disk: what the original platform does when the user ejects a drive, in the form
// the kernel offers for each kind of disk. A loop device is detached from its image, after its
// partitions are deleted (partitions that were added by hand would outlive the detach, their
// nodes giving I/O errors); an optical drive opens its tray; a SCSI disk (USB, SATA and SAS
// drives among them) is told to stop and eject its medium. Other disks (NVMe, virtio, memory
// cards, RAM disks, logical devices) have no eject.
//
// A disk is ejected only when nothing uses it: it is opened exclusively, which the kernel refuses
// while one of its volumes is mounted or another program has it claimed.
#pragma once

#include <scsi/sg.h>

#include <string>
#include <vector>

#include "platform/iokit/block_device_state.h"
#include "platform/iokit/sysfs_reader.h"

namespace platform::diskarb {

enum class EjectMethod { detach_loop, open_tray, scsi_eject, none };

// How the whole disk `disk` is ejected, from what sysfs says of it.
EjectMethod eject_method(const iokit::SysfsReader& sysfs, const std::string& disk);

// What an eject of a medium does: how, to which disk, and the partitions of that disk (all of
// them, however many) that a detach deletes first.
struct EjectPlan {
  EjectMethod method = EjectMethod::none;
  iokit::BlockDeviceState disk;
  std::vector<iokit::BlockDeviceState> partitions;
};

// The eject of medium `name` (a partition's disk, a disk itself): 0 with `plan` filled; ENOENT
// when there is no such medium; the errno of a read of sysfs that failed.
int plan_eject(const iokit::SysfsReader& sysfs, const std::string& name, EjectPlan& plan);

// Ejects the disk of medium `name` as plan_eject says. 0 when it is done; ENOENT when there is no
// such medium or the loop device holds no image; EBUSY when a volume of the disk is mounted or
// another program has the disk or a partition open for longer than a moment (a loop device's
// detach waits up to 3 s for an opener that only glances at it; nothing is changed then); ENOTSUP
// when the disk has no eject or does not take the command; otherwise the errno of the call that
// failed (EIO for a drive that refused).
int eject_disk(const std::string& name, const iokit::SysfsReader& sysfs = iokit::SysfsReader());

// The outcome of a SCSI command sent through SG_IO: 0 when the device did it, ENOTSUP when it
// does not know the command (ILLEGAL REQUEST), EIO for any other failure.
int scsi_command_status(const sg_io_hdr_t& io, const unsigned char* sense);

}  // namespace platform::diskarb
