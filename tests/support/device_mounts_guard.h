// Unmounts whatever is still mounted from the given devices when a test ends, on every way out
// (a failed assertion included), and waits until no process holds them any more (a FUSE server
// goes on for seconds after its unmount), so that the loop devices under them can be detached.
// Folders left empty by those unmounts are removed. A device is known by its disk's sequence
// number (DISKSEQ) when it is added: once the disk has gone (ejected by the code under test), the
// name may belong to another program's device, whose mounts are left alone.
#pragma once

#include <string>
#include <vector>

namespace qmtest {

class DeviceMountsGuard {
 public:
  explicit DeviceMountsGuard(const std::vector<std::string>& devices = {});
  ~DeviceMountsGuard();
  DeviceMountsGuard(const DeviceMountsGuard&) = delete;
  DeviceMountsGuard& operator=(const DeviceMountsGuard&) = delete;

  void add(const std::string& device);

 private:
  struct Guarded {
    std::string device;
    std::string sequence;  // its disk's DISKSEQ when added; empty when it had none
  };
  std::vector<Guarded> devices_;
};

// The sequence number (DISKSEQ) of the disk that holds `device` ("/dev/loop7p2": loop7's), which
// the kernel counts on at every attach and detach; empty when there is no such disk.
std::string disk_sequence(const std::string& device);

// The mount points of `device` in the mount table, found by its source text as findmnt shows it.
std::vector<std::string> mount_points_of(const std::string& device);

// Unmounts everything mounted from `device` (lazily where a plain unmount is refused), removes
// the mount folders left empty, and waits until no process holds the device. Returns the mount
// points that were found.
std::vector<std::string> unmount_everything_from(const std::string& device);

}  // namespace qmtest
