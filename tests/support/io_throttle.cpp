/*
 * Slows block I/O through a cgroup v1 control group of its own. The constructor makes the group's
 * directory, finds the numbers of the whole disk behind the device and writes the limits; set()
 * can change them later, and the destructor removes the directory.
 */
#include "tests/support/io_throttle.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace qmtest {
namespace {

constexpr const char* kBlkio = "/sys/fs/cgroup/blkio";

void write_setting(const std::string& path, const std::string& value) {
  std::ofstream out(path);
  // The flush makes the kernel answer now; otherwise a refused value would go unnoticed until the
  // stream closes, after the check.
  out << value << std::flush;
  if (!out) throw std::runtime_error("cannot write \"" + value + "\" to " + path);
}

}  // namespace

bool io_throttling_available() {
  return access((std::string(kBlkio) + "/blkio.throttle.write_bps_device").c_str(), F_OK) == 0;
}

IoThrottle::IoThrottle(const std::string& device, const Limits& limits) {
  struct stat st;
  if (stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) throw std::runtime_error(device + " is not a block device");
  // Process ID and counter together keep groups apart between processes and between objects in one
  // process.
  static std::atomic<unsigned> made{0};
  dir_ = std::string(kBlkio) + "/quillmore-test-" + std::to_string(getpid()) + "-" + std::to_string(made++);
  if (mkdir(dir_.c_str(), 0755) != 0) throw std::runtime_error("cannot create the control group " + dir_);
  disk_ = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  // The kernel throttles whole disks: a partition's limits are its disk's.
  const std::string node = "/sys/dev/block/" + disk_;
  // Only partitions have this file in sysfs. Their directory lies inside the disk's, so for 8:1
  // the parent's dev file gives 8:0.
  if (access((node + "/partition").c_str(), F_OK) == 0) {
    std::ifstream disk(node + "/../dev");
    if (!std::getline(disk, disk_)) {
      rmdir(dir_.c_str());
      throw std::runtime_error("cannot find the disk of " + device);
    }
  }
  try {
    set(limits);
  } catch (...) {
    // A constructor that throws gets no destructor call, so the directory has to be removed here.
    rmdir(dir_.c_str());
    throw;
  }
}

void IoThrottle::set(const Limits& limits) {
  // A limit of 0 is none.
  write_setting(dir_ + "/blkio.throttle.read_iops_device", disk_ + " " + std::to_string(limits.reads_per_second));
  write_setting(dir_ + "/blkio.throttle.write_bps_device", disk_ + " " + std::to_string(limits.write_bytes_per_second));
}

IoThrottle::~IoThrottle() {
  // A group can go only once its last process has: the tool's reaped, a server may take a moment.
  for (int tries = 0; tries < 100 && rmdir(dir_.c_str()) != 0 && errno == EBUSY; ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace qmtest
