// A loop device attached to an image file for the length of a test, detached on every way out.
// Only the name that `losetup -f --show` hands back is used: other processes attach loop
// devices at the same time.
#pragma once

#include <string>
#include <vector>

namespace qmtest {

class LoopDevice {
 public:
  // Attaches `image` (which must exist). sector_size 0 keeps the kernel's default (512).
  // With partitions, the kernel scans the partition table and `partx -a` creates the nodes
  // (this machine runs no udev daemon). A read-only device refuses every write (losetup -r;
  // unlike blockdev --setro, which outlives the attachment and would reach the next user of the
  // device).
  explicit LoopDevice(const std::string& image, unsigned sector_size = 0, bool partitions = false,
                      bool read_only = false);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  bool ok() const { return !device_.empty(); }
  const std::string& device() const { return device_; }       // "/dev/loop7"
  std::string name() const;                                      // "loop7"
  std::string partition(int n) const;                            // "/dev/loop7p2"
  // Re-reads the partition table after a test rewrote it.
  void rescan_partitions();
  // The code under test detached the device: nothing is left to undo, and the name may already
  // belong to another program's device.
  void disown() { device_.clear(); }

 private:
  std::string device_;
};

// A sparse file of `size` bytes at `path`.
void make_sparse_file(const std::string& path, unsigned long long size);

// A sparse disk image of `size` bytes at `path` with a GPT (written by sfdisk) that holds one
// partition of each size in MiB, in order; fails the test when sfdisk does.
void make_gpt_image(const std::string& path, unsigned long long size, const std::vector<unsigned>& partition_mib);

// What LoopDevice does, for owners that report failures themselves (the drive builders, which
// also serve command-line programs): attaches `image` and returns the device, or an empty
// string with the reason in `error`.
std::string attach_loop_device(const std::string& image, unsigned sector_size, bool partitions, bool read_only,
                               std::string& error);
// Removes the device's partition nodes and detaches it, retrying while it is busy for a moment.
bool detach_loop_device(const std::string& device);
// The node of partition `number` of the loop device `device` ("/dev/loop7", 2: "/dev/loop7p2").
std::string loop_partition(const std::string& device, int number);
// Re-creates the partition nodes of `device` from its partition table.
void rescan_loop_partitions(const std::string& device);

}  // namespace qmtest
