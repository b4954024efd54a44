/*
 * Attaches an image to a loop device and mounts its partitions by running the mount command.
 * device_ alone records what must be undone: empty means nothing is owned, which both release()
 * and the destructor rely on. Mounts are not recorded, so detach_disk looks them up for each
 * partition node and the device.
 */
#include "tests/support/attached_disk.h"

#include <filesystem>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/device_mounts_guard.h"
#include "tests/support/fixture_failure.h"
#include "tests/support/loop_device.h"

namespace qmtest {

AttachedDisk::AttachedDisk(const std::string& image, uint64_t new_size) {
  if (new_size) {
    make_sparse_file(image, new_size);
    throw_on_reported_failure("making " + image);
  }
  std::string error;
  device_ = attach_loop_device(image, 0, true, false, error);
  // Throwing from the constructor means the destructor never runs.
  if (device_.empty()) throw std::runtime_error("cannot attach " + image + ": " + error);
}

AttachedDisk::~AttachedDisk() {
  std::string error;
  // A destructor cannot throw; GoogleTest records the failure in a test and prints it elsewhere.
  if (!device_.empty() && !detach_disk(device_, error)) ADD_FAILURE() << error;
}

std::string AttachedDisk::partition(int number) const { return loop_partition(device_, number); }

void AttachedDisk::mount(int number, const std::string& folder, const std::string& options) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw std::runtime_error("cannot create " + folder + ": " + ec.message());
  // Partition 2 of /dev/loop7 with options "ro" gives: mount -o ro /dev/loop7p2 folder.
  std::vector<std::string> argv = {"mount"};
  if (!options.empty()) argv.insert(argv.end(), {"-o", options});
  argv.insert(argv.end(), {partition(number), folder});
  CommandResult r = run(argv);
  if (r.status != 0) throw std::runtime_error("cannot mount " + partition(number) + " on " + folder + ": " + r.err);
}

// Emptying device_ is what keeps the destructor from detaching.
std::string AttachedDisk::release() { return std::exchange(device_, std::string()); }

bool detach_disk(const std::string& device, std::string& error) {
  std::vector<std::string> holders = partition_nodes(device);
  // A file system may also sit directly on the whole device.
  holders.push_back(device);
  for (const std::string& holder : holders) unmount_everything_from(holder);
  // Mount points are looked up again after unmounting, and one that remains stops the detach.
  std::vector<std::string> left;
  for (const std::string& holder : holders)
    for (const std::string& point : mount_points_of(holder)) left.push_back(point);
  if (!left.empty()) {
    error = device + " is still mounted at " + left.front();
    return false;
  }
  if (!detach_loop_device(device)) {
    error = "cannot detach " + device;
    return false;
  }
  return true;
}

}  // namespace qmtest
