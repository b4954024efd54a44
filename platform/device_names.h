// Device names and device paths. The original platform names a medium by its BSD name
// ("disk3s2") and reaches it through two nodes: the buffered block device "/dev/disk3s2" and the
// raw character device "/dev/rdisk3s2". On Linux a medium's name is its kernel name ("sdb1",
// "loop3p2", "nvme0n1p2"), and there is one node per medium, the block device "/dev/" + name.
// Every rule that builds or takes apart a device path is stated here, once, with its Linux form.
#pragma once

#include <string>

#include "platform/iokit/sysfs_reader.h"

namespace platform {

// Original rule: a name whose first four bytes are "disk" is a BSD name; nothing else is.
// Linux: a kernel name is any non-empty name without a "/" (kernel names have no fixed prefix:
// sd*, vd*, nvme*, loop*, mmcblk*, dm-*); a name with a "/" is a path.
bool is_device_name(const std::string& name);

// Original rule: "/dev/" + BSD name. Linux: the same with the kernel name.
std::string device_path(const std::string& name);

// Original rule: "/dev/r" + BSD name, the unbuffered character device.
// Linux has no raw character devices: "/dev/" + name, the same node as device_path.
std::string raw_device_path(const std::string& name);

// The path a raw disk handle opens for what its user gave it. Original rule: a BSD name becomes
// its raw device path and anything else (a full path, "rdisk3", a name shorter than four bytes)
// is used unchanged. Linux: a kernel name becomes its raw device path; a path is used unchanged;
// an empty name stays empty.
std::string raw_disk_open_path(const std::string& name);

// The device name in a device path. Original rule: the text after the last "/" of a mounted-from
// name ("/dev/disk3s2" gives "disk3s2"). Linux: the name after "/dev/" when what follows is a
// device name ("/dev/sdb1" gives "sdb1"); empty for anything else ("/dev/mapper/x", "tmpfs"), so
// that a source text that names no device node never passes for one.
std::string device_name_of_path(const std::string& path);

// The medium of a disk-list record, from the record's raw device path. Original rule: the last
// path component without its first character, the "r" of the raw node ("/dev/rdisk3s2" gives
// "disk3s2"). Linux: the name after "/dev/", as device_name_of_path.
std::string device_name_of_raw_path(const std::string& raw_path);

// The raw device path of the whole disk that holds a mounted volume, from the volume's device
// name. Original rule: a name that begins with "disk" names its disk by the number after "disk"
// ("disk1s5s1" gives "/dev/rdisk1"); any other name gives none. Linux: kernel names carry no disk
// number, so the disk is the one sysfs (under `sysfs_root`) puts the device in (a partition's
// disk, a disk itself); empty when sysfs knows no such block device.
std::string whole_disk_raw_path(const std::string& name, const std::string& sysfs_root = iokit::system_sysfs_root);

// The device name of a mount, which the registry's mount pass looks media up by. Original rule:
// the last path component of the mounted-from name. Linux: the name of the mount's device
// number; the source text only for a FUSE mount made by root
// (platform/sys/mounted_device.h, mounted_device_name).

}  // namespace platform
