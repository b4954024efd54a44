#include "tests/support/loop_device.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/command.h"

namespace qmtest {
namespace {

// Shared by every test process of the machine, every build and every worktree.
constexpr const char* numbers_lock_path = "/run/lock/quillmore-test-loop-numbers";

// The process's hold on the lock: the file lock is taken by the first holder and let go by the
// last; one thread holds it at a time.
struct NumbersLockHold {
  std::recursive_mutex thread;
  int depth = 0;
  int fd = -1;
};

NumbersLockHold& numbers_lock_hold() {
  static NumbersLockHold* hold = new NumbersLockHold;  // loop devices may go while the process exits
  return *hold;
}

// How often a detach or a clearing looks again while something (another program's probe of
// every disk) holds a node for a moment, and how long it waits in all.
constexpr int busy_attempts = 100;
constexpr useconds_t busy_pause = 100 * 1000;

}  // namespace

LoopNumbersLock::LoopNumbersLock() {
  NumbersLockHold& hold = numbers_lock_hold();
  hold.thread.lock();
  if (hold.depth++ > 0) return;
  hold.fd = open(numbers_lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (hold.fd < 0) {
    ADD_FAILURE() << "cannot open " << numbers_lock_path << ": " << std::strerror(errno);
    return;
  }
  while (flock(hold.fd, LOCK_EX) < 0 && errno == EINTR) {
  }
}

LoopNumbersLock::~LoopNumbersLock() {
  NumbersLockHold& hold = numbers_lock_hold();
  if (--hold.depth == 0 && hold.fd >= 0) close(std::exchange(hold.fd, -1));  // lets the file lock go
  hold.thread.unlock();
}

DetachedLoopNumber::DetachedLoopNumber(LoopDevice& loop) : device_(loop.device()), image_(loop_backing_file(device_)) {
  loop.disown();
}

DetachedLoopNumber::~DetachedLoopNumber() {
  if (device_.empty()) return;
  const std::string now = loop_backing_file(device_);
  if (now == image_) {
    // The test ended before its detach.
    if (!detach_loop_device(device_)) ADD_FAILURE() << "could not detach " << device_;
  } else if (now.empty()) {
    if (!remove_partition_nodes(device_)) ADD_FAILURE() << "partition nodes stay on " << device_;
  }
  // Attached to another image, by a program that takes loop numbers without the lock: its own.
}

LoopDevice::LoopDevice(const std::string& image, unsigned sector_size, bool partitions, bool read_only) {
  std::string error;
  device_ = attach_loop_device(image, sector_size, partitions, read_only, error);
  if (device_.empty()) ADD_FAILURE() << error;
}

LoopDevice::~LoopDevice() {
  if (!device_.empty() && !detach_loop_device(device_)) ADD_FAILURE() << "could not detach " << device_;
}

std::string LoopDevice::name() const { return device_.substr(device_.rfind('/') + 1); }

std::string LoopDevice::partition(int n) const { return loop_partition(device_, n); }

void LoopDevice::rescan_partitions() { rescan_loop_partitions(device_); }

std::string attach_loop_device(const std::string& image, unsigned sector_size, bool partitions, bool read_only,
                               std::string& error) {
  std::vector<std::string> argv = {"losetup", "-f", "--show"};
  if (sector_size) {
    argv.push_back("-b");
    argv.push_back(std::to_string(sector_size));
  }
  if (partitions) argv.push_back("-P");
  if (read_only) argv.push_back("-r");
  argv.push_back(image);
  std::string device;
  {
    LoopNumbersLock numbers;
    // A number whose left-over nodes will not go is kept attached until another is found, so that
    // the next look cannot hand it out again; then it is left as it was found.
    std::vector<std::string> unusable;
    for (int attempt = 0; attempt < 8 && device.empty(); ++attempt) {
      CommandResult r = run(argv);
      if (r.status != 0) {
        error = "losetup failed: " + r.err;
        break;
      }
      const std::string taken = r.out.substr(0, r.out.find('\n'));
      if (remove_partition_nodes(taken))
        device = taken;
      else
        unusable.push_back(taken);
    }
    for (const std::string& left : unusable) run({"losetup", "-d", left});
    if (device.empty()) {
      if (error.empty()) error = "every loop number taken kept partition nodes of an earlier user";
      return "";
    }
  }
  // The kernel keeps a read-only mark that an earlier user set on the device node (BLKROSET)
  // after that user detached; a device handed to us for writing must not inherit it.
  if (!read_only && run({"blockdev", "--getro", device}).out.rfind("1", 0) == 0) {
    run({"blockdev", "--setrw", device});
  }
  if (partitions) rescan_loop_partitions(device);
  return device;
}

bool detach_loop_device(const std::string& device) {
  const bool cleared = remove_partition_nodes(device);
  // A device that a test left busy for a moment (a closing descriptor) detaches on retry.
  for (int attempt = 0; attempt < busy_attempts; ++attempt) {
    if (run({"losetup", "-d", device}).status == 0) return cleared;
    usleep(busy_pause);
  }
  return false;
}

bool remove_partition_nodes(const std::string& device) {
  for (int attempt = 0; !partition_nodes(device).empty(); ++attempt) {
    if (attempt == busy_attempts) return false;
    if (attempt > 0) usleep(busy_pause);
    run({"partx", "-d", device});
  }
  return true;
}

void rescan_loop_partitions(const std::string& device) {
  run({"partx", "-d", device});
  run({"partx", "-a", device});
}

std::string loop_partition(const std::string& device, int number) { return device + "p" + std::to_string(number); }

std::string loop_backing_file(const std::string& device) {
  std::ifstream file("/sys/class/block/" + std::filesystem::path(device).filename().string() + "/loop/backing_file");
  std::string path;
  std::getline(file, path);
  return path;
}

std::vector<std::string> partition_nodes(const std::string& device) {
  const std::string name = std::filesystem::path(device).filename();
  std::vector<std::pair<int, std::string>> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/block/" + name, ec)) {
    std::ifstream number_file(entry.path() / "partition");
    int number = 0;
    if (number_file >> number) found.emplace_back(number, "/dev/" + entry.path().filename().string());
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> nodes;
  for (auto& [number, node] : found) nodes.push_back(std::move(node));
  return nodes;
}

void make_sparse_file(const std::string& path, unsigned long long size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  close(fd);
}

void make_gpt_image(const std::string& path, unsigned long long size, const std::vector<unsigned>& partition_mib) {
  make_sparse_file(path, size);
  CommandOptions layout;
  layout.input = "label: gpt\n";
  for (unsigned mib : partition_mib) layout.input += "size=" + std::to_string(mib) + "M\n";
  CommandResult r = run({"sfdisk", "-q", path}, layout);
  ASSERT_EQ(r.status, 0) << r.err;
}

}  // namespace qmtest
