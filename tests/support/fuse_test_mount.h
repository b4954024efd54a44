// A FUSE volume served by fuse-test-server (an empty folder with fixed figures, named as the
// tool's guestmount names the HFS+ volume of a device: source the device's path, subtype
// "hfsplus", mounted by root), whose server a test may stop: every call on the volume then waits
// for ever, as it does when a real server hangs. When it goes, its server is ended, which ends
// the connection so that nothing waits any more, and the volume is unmounted.
//
//   qmtest::FuseTestMount volume(dir.file("mnt"), loop.device());
//   ASSERT_TRUE(volume.ok());
//   volume.stop_serving();
//
// A stopped server holds every process of the machine that reads the volume: tests that stop one
// run in a mount namespace of their own (run_test_in_private_mount_namespace).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qmtest {

class FuseTestMount {
 public:
  // Figures of the volume, as its server answers them.
  static constexpr uint64_t block_size = 4096, total_blocks = 1000, free_blocks = 500, available_blocks = 400;

  // Mounts on the folder `mount_point` (created) with `source` as its mounted-from text; the
  // server gets `options` too (fuse_test_server_main.cpp).
  FuseTestMount(const std::string& mount_point, const std::string& source, const std::vector<std::string>& options = {});
  ~FuseTestMount();
  FuseTestMount(const FuseTestMount&) = delete;
  FuseTestMount& operator=(const FuseTestMount&) = delete;

  // Whether the volume is mounted and served; the reason when not.
  bool ok() const { return device_ != 0; }
  const std::string& error() const { return error_; }
  // The volume's device number (st_dev), the name of its connection.
  uint64_t device() const { return device_; }
  pid_t server() const { return server_; }
  // Stops the server (SIGSTOP): the volume no longer answers.
  void stop_serving();

 private:
  std::string mount_point_;
  pid_t server_ = -1;
  uint64_t device_ = 0;
  std::string error_;
};

// Whether this process runs a test again in a mount namespace of its own.
bool in_private_mount_namespace();

// Runs the current test again, alone, in a new process in a mount namespace of its own whose
// mounts no other process sees (unshare(1)); a failure there fails the current test, with its
// output. True when the test skipped there.
bool run_test_in_private_mount_namespace();

}  // namespace qmtest
