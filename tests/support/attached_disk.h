// A disk image file attached as a loop device with nodes for its partitions, and the mounts that
// its builder made on them. Everything is undone on destruction, on every way out: whatever is
// mounted from the disk or its partitions (also by a program under test), the partition nodes,
// the loop device. A builder that must leave the disk attached for later commands (the demo)
// releases it and undoes it afterwards with `detach_disk`.
//
// Failures throw std::runtime_error, so that the same builders serve tests (where GoogleTest
// reports the exception) and command-line programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/loop_device.h"

namespace qmtest {

class AttachedDisk {
 public:
  // Attaches `image` with partition nodes; with a `new_size`, first makes `image` a sparse file of
  // that many bytes (created or truncated), for a blank drive.
  explicit AttachedDisk(const std::string& image, uint64_t new_size = 0);
  ~AttachedDisk();
  AttachedDisk(const AttachedDisk&) = delete;
  AttachedDisk& operator=(const AttachedDisk&) = delete;

  const std::string& device() const { return device_; }  // "/dev/loop7"; empty once released
  std::string partition(int number) const;                // "/dev/loop7p2"
  // Mounts partition `number` on `folder` (created when missing) with mount(8) and `options`.
  void mount(int number, const std::string& folder, const std::string& options = "");
  // Gives the device up: nothing is undone on destruction. Returns the device.
  std::string release();

 private:
  std::string device_;
};

// Unmounts everything mounted from `device` and its partitions (waiting for file-system servers
// to let go), removes the partition nodes and detaches the device. False with `error` when
// something stays.
bool detach_disk(const std::string& device, std::string& error);

}  // namespace qmtest
