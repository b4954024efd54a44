// Unmounts whatever is still mounted from the given devices when a test ends, on every way out
// (a failed assertion included), and waits until no process holds them any more (a FUSE server
// goes on for seconds after its unmount), so that the loop devices under them can be detached.
// Folders left empty by those unmounts are removed.
#pragma once

#include <string>
#include <vector>

namespace qmtest {

class DeviceMountsGuard {
 public:
  explicit DeviceMountsGuard(std::vector<std::string> devices = {}) : devices_(std::move(devices)) {}
  ~DeviceMountsGuard();
  DeviceMountsGuard(const DeviceMountsGuard&) = delete;
  DeviceMountsGuard& operator=(const DeviceMountsGuard&) = delete;

  void add(const std::string& device) { devices_.push_back(device); }

 private:
  std::vector<std::string> devices_;
};

// The mount points of `device` in the mount table, found by its source text as findmnt shows it.
std::vector<std::string> mount_points_of(const std::string& device);

// Unmounts everything mounted from `device` (lazily where a plain unmount is refused), removes
// the mount folders left empty, and waits until no process holds the device. Returns the mount
// points that were found.
std::vector<std::string> unmount_everything_from(const std::string& device);

}  // namespace qmtest
