#include "tests/support/loop_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/command.h"

namespace qmtest {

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
  CommandResult r = run(argv);
  if (r.status != 0) {
    error = "losetup failed: " + r.err;
    return "";
  }
  std::string device = r.out.substr(0, r.out.find('\n'));
  // The kernel keeps a read-only mark that an earlier user set on the device node (BLKROSET)
  // after that user detached; a device handed to us for writing must not inherit it.
  if (!read_only && run({"blockdev", "--getro", device}).out.rfind("1", 0) == 0) {
    run({"blockdev", "--setrw", device});
  }
  if (partitions) rescan_loop_partitions(device);
  return device;
}

bool detach_loop_device(const std::string& device) {
  run({"partx", "-d", device});
  // A device that a test left busy for a moment (a closing descriptor) detaches on retry.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (run({"losetup", "-d", device}).status == 0) return true;
    usleep(100 * 1000);
  }
  return false;
}

void rescan_loop_partitions(const std::string& device) {
  run({"partx", "-d", device});
  run({"partx", "-a", device});
}

std::string loop_partition(const std::string& device, int number) { return device + "p" + std::to_string(number); }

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
