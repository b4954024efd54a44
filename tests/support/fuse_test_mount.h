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
//
// Served from a file instead, the volume holds that file's bytes as its one file, "disk", which a
// loop device can take for a drive whose every read and write reaches the server: it can claim
// more than it keeps, drop chosen writes, hold a request, or fail every write from `fail_writes`
// on (EIO):
//
//   qmtest::FuseTestMount served(dir.file("served"), qmtest::FuseTestMount::ServedFile{.backing = dir.file("drive.img")});
//   qmtest::LoopDevice drive(served.file());
//   served.fail_writes();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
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
  // The file "disk" (file()) on the folder `mount_point` (created), whose bytes are kept in
  // `backing` (which must exist and hold at least one byte).
  struct ServedFile {
    // What becomes of a byte past what the backing keeps: a write there is dropped and a read
    // gives zeros, or both go to its offset modulo the backing's size.
    enum class Past { drops, wraps };
    // The first `count` writes that cover byte `offset` are dropped.
    struct DroppedWrites {
      uint64_t offset;
      uint64_t count;
    };
    // The first read (or write) that covers byte `offset` waits for release_hold().
    struct Hold {
      bool read;
      uint64_t offset;
    };
    std::string backing;
    uint64_t claims = 0;  // the size the file claims; 0: the backing's
    Past past = Past::drops;
    std::optional<DroppedWrites> drop_writes{};
    std::optional<Hold> hold{};
    std::string log{};  // where the server notes every write (fuse_test_server_main.cpp); empty: nowhere
  };
  FuseTestMount(const std::string& mount_point, const ServedFile& file);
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
  // The next line that the server says after "mounted" (without its newline), within `bound`;
  // empty when none came.
  std::string next_notice(std::chrono::milliseconds bound);
  // The served file's path.
  std::string file() const { return mount_point_ + "/disk"; }
  // Every write to the served file fails from now on (EIO): the server has the signal before
  // this returns, so no request that comes after it is served as before.
  void fail_writes();
  // Waits for the served file's hold to take its request; false when it did not within `bound`.
  bool wait_for_hold(std::chrono::milliseconds bound);
  // Lets the held request go, or the hold's request pass once it comes.
  void release_hold();

 private:
  void start(const std::vector<std::string>& arguments);

  std::string mount_point_;
  pid_t server_ = -1;
  uint64_t device_ = 0;
  std::string error_;
  int notices_ = -1;       // the server's standard output
  std::string unread_;     // what it said past the last line taken
};

// Whether this process runs a test again in a mount namespace of its own.
bool in_private_mount_namespace();

// Runs the current test again, alone, in a new process in a mount namespace of its own whose
// mounts no other process sees (unshare(1)); a failure there fails the current test, with its
// output. True when the test skipped there.
bool run_test_in_private_mount_namespace();

}  // namespace qmtest
