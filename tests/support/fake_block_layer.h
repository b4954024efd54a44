// A hand-made sysfs tree of block devices that a test changes the way the kernel would (a loop
// device that gets an image and loses it, partitions added and deleted by hand, a disk that
// goes), with the uevents the kernel sends for each change. Folders of devices that went are
// kept aside rather than deleted, so that a device made later never gets the same inode number,
// as the kernel's own device folders never do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/iokit/block_event.h"
#include "platform/iokit/sysfs_reader.h"
#include "tests/support/temp_dir.h"

namespace qmtest {

class FakeBlockLayer {
 public:
  // A tree in a folder of its own, in memory, removed with the layer.
  FakeBlockLayer() : own_(std::in_place, TempDir::Place::memory), root_(own_->path()) {}
  // A tree in `root`, an existing folder that the caller removes.
  explicit FakeBlockLayer(std::string root) : root_(std::move(root)) {}

  // The folder that stands for /sys, and a reader of it.
  const std::string& root() const { return root_; }
  platform::iokit::SysfsReader sysfs() const { return platform::iokit::SysfsReader(root_); }

  // A whole disk of `sectors` 512-byte sectors (0: no medium) with medium sequence number
  // `diskseq` (none: a kernel that keeps none) and device number major:minor.
  void add_disk(const std::string& name, uint64_t sectors, std::optional<uint64_t> diskseq, unsigned major = 7,
                unsigned minor = 0);
  // A new medium, a lost one or a new size: the disk's size and sequence number.
  void set_disk(const std::string& name, uint64_t sectors, std::optional<uint64_t> diskseq);
  // Partition `number` of `disk`, named disk + "p" + number; its name.
  std::string add_partition(const std::string& disk, unsigned number, uint64_t sectors);
  // The device goes from the list (a disk with its partitions).
  void remove(const std::string& name);
  // The device is marked hidden, as the kernel marks the per-path nodes of a multipath disk.
  void hide(const std::string& name);
  // Reads of the device's `attribute` ("size") fail, not for want of the file (a folder stands in
  // its place, so that a read gives EISDIR), until make_readable puts the file back; the
  // attribute is never missing meanwhile.
  void make_unreadable(const std::string& name, const std::string& attribute);
  void make_readable(const std::string& name, const std::string& attribute);

  // The uevents of a disk and of a partition.
  static platform::iokit::BlockEvent disk_event(platform::iokit::BlockAction action, const std::string& name,
                                                std::optional<uint64_t> diskseq, bool media_change = false,
                                                bool resize = false) {
    platform::iokit::BlockEvent e;
    e.action = action;
    e.subsystem = "block";
    e.name = name;
    e.type = platform::iokit::BlockDeviceType::disk;
    e.diskseq = diskseq;
    e.media_change = media_change;
    e.resize = resize;
    return e;
  }
  static platform::iokit::BlockEvent partition_event(platform::iokit::BlockAction action, const std::string& name,
                                                     const std::string& disk, std::optional<uint64_t> diskseq) {
    platform::iokit::BlockEvent e = disk_event(action, name, diskseq);
    e.type = platform::iokit::BlockDeviceType::partition;
    e.disk = disk;
    return e;
  }

 private:
  std::string folder_of(const std::string& name) const;

  std::optional<TempDir> own_;
  std::string root_;
  int gone_ = 0;
};

}  // namespace qmtest
