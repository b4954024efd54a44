// A loop device attached to an image file for the length of a test, detached on every way out.
// Only the name that `losetup -f --show` hands back is used: other processes attach loop
// devices at the same time.
//
// Partition nodes added by hand outlive a detach on this kernel, so a free loop number may still
// carry the nodes of an earlier user that was interrupted (a killed test run, a CI time-out). Every
// attach here clears them before the device is handed out, and takes another number where they
// cannot go. The machine's loop numbers are handed out under one lock (LoopNumbersLock), which a
// test that detaches a device itself holds for as long as the nodes it left are its own.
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

// The lock under which the machine's loop numbers are handed out, shared by every test process
// (a file lock in /run/lock). Attaching a device holds it while it takes a number and clears
// what was left on it; a test that detaches a device itself, to see what stays of it, holds it
// from the detach until it has removed the partition nodes it left (DetachedLoopNumber), so that
// no other test takes that number meanwhile and mistakes them for an interrupted run's. Taken
// again by a thread that holds it, it only counts.
class LoopNumbersLock {
 public:
  LoopNumbersLock();
  ~LoopNumbersLock();
  LoopNumbersLock(const LoopNumbersLock&) = delete;
  LoopNumbersLock& operator=(const LoopNumbersLock&) = delete;
};

// A loop device that the test detaches itself (`losetup -d`, as a program would), keeping the
// number and the partition nodes that outlive the detach to itself until this goes: then the
// nodes are removed and other tests may take the number again. Made before the detach.
class DetachedLoopNumber {
 public:
  // For `loop`, whose device the test is about to detach; the LoopDevice is disowned here.
  explicit DetachedLoopNumber(LoopDevice& loop);
  ~DetachedLoopNumber();
  DetachedLoopNumber(const DetachedLoopNumber&) = delete;
  DetachedLoopNumber& operator=(const DetachedLoopNumber&) = delete;

  const std::string& device() const { return device_; }

 private:
  LoopNumbersLock numbers_;
  std::string device_;
  std::string image_;  // what it read before the detach
};

// A sparse file of `size` bytes at `path`.
void make_sparse_file(const std::string& path, unsigned long long size);

// A sparse disk image of `size` bytes at `path` with a GPT (written by sfdisk) that holds one
// partition of each size in MiB, in order; fails the test when sfdisk does.
void make_gpt_image(const std::string& path, unsigned long long size, const std::vector<unsigned>& partition_mib);

// What LoopDevice does, for owners that report failures themselves (the drive builders, which
// also serve command-line programs): attaches `image` on a number without partition nodes and
// returns the device, or an empty string with the reason in `error`.
std::string attach_loop_device(const std::string& image, unsigned sector_size, bool partitions, bool read_only,
                               std::string& error);
// Removes the device's partition nodes and detaches it, retrying while something holds them or
// it for a moment. False when the device stays attached or nodes stay on its number.
bool detach_loop_device(const std::string& device);
// The node of partition `number` of the loop device `device` ("/dev/loop7", 2: "/dev/loop7p2").
std::string loop_partition(const std::string& device, int number);
// Re-creates the partition nodes of `device` from its partition table.
void rescan_loop_partitions(const std::string& device);
// Removes every partition node of `device`, retrying while something holds one for a moment;
// true when none is left.
bool remove_partition_nodes(const std::string& device);
// The partition nodes of `device` that the kernel lists, in partition-number order.
std::vector<std::string> partition_nodes(const std::string& device);
// The image that the loop device `device` reads; empty when it is detached.
std::string loop_backing_file(const std::string& device);

}  // namespace qmtest
