#include "tests/support/loop_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/command.h"

namespace qmtest {

LoopDevice::LoopDevice(const std::string& image, unsigned sector_size, bool partitions, bool read_only) {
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
    ADD_FAILURE() << "losetup failed: " << r.err;
    return;
  }
  device_ = r.out.substr(0, r.out.find('\n'));
  // The kernel keeps a read-only mark that an earlier user set on the device node (BLKROSET)
  // after that user detached; a device handed to us for writing must not inherit it.
  if (!read_only && run({"blockdev", "--getro", device_}).out.rfind("1", 0) == 0) {
    run({"blockdev", "--setrw", device_});
  }
  if (partitions) rescan_partitions();
}

LoopDevice::~LoopDevice() {
  if (device_.empty()) return;
  run({"partx", "-d", device_});
  // A device that a test left busy for a moment (a closing descriptor) detaches on retry.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (run({"losetup", "-d", device_}).status == 0) return;
    usleep(100 * 1000);
  }
  ADD_FAILURE() << "could not detach " << device_;
}

std::string LoopDevice::name() const { return device_.substr(device_.rfind('/') + 1); }

std::string LoopDevice::partition(int n) const { return device_ + "p" + std::to_string(n); }

void LoopDevice::rescan_partitions() {
  run({"partx", "-d", device_});
  run({"partx", "-a", device_});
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
