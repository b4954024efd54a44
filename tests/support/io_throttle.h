// A block-I/O control group that slows what its processes read or write on one device, so that a
// test finds the tool in the middle of a step (the copy, the finishing) however fast the machine
// is: cgroup v1 "blkio" throttling. A process joins by writing its id into procs_file(); the
// group is removed when the object goes, once its processes have ended.
//
//   IoThrottle slow(destination, {.write_bytes_per_second = 4 << 20});
//   RunningTool tool(arguments, {.throttle = &slow});
#pragma once

#include <cstdint>
#include <string>

namespace qmtest {

// Whether this machine throttles block I/O per control group (cgroup v1 "blkio" with its
// throttle files). Needs root to use.
bool io_throttling_available();

class IoThrottle {
 public:
  struct Limits {
    unsigned reads_per_second = 0;        // 0: no limit
    uint64_t write_bytes_per_second = 0;  // 0: no limit
  };

  // A new group with `limits` on the disk of the block device `device` (the whole disk: the
  // kernel throttles disks, so a partition's neighbours are slowed too). Throws
  // std::runtime_error.
  IoThrottle(const std::string& device, const Limits& limits);
  ~IoThrottle();
  IoThrottle(const IoThrottle&) = delete;
  IoThrottle& operator=(const IoThrottle&) = delete;

  // New limits from now on, for the group's processes too. Throws std::runtime_error.
  void set(const Limits& limits);

  std::string procs_file() const { return dir_ + "/cgroup.procs"; }

 private:
  std::string dir_;
  std::string disk_;  // "MAJOR:MINOR" of the disk
};

}  // namespace qmtest
