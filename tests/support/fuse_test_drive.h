// A drive that keeps what a test says: a loop device over the file that fuse-test-server serves
// (fuse_test_mount.h), whose bytes are kept in a backing file of the drive's real size and whose
// every write is logged. Every read and write of the loop device reaches the
// server, so a drive can claim more than it holds (its writes past the real size wrap or are
// dropped), lose one chosen write, or hold a read or write until the test lets it go.
//
//   qmtest::FuseTestDrive drive({.claims = 256 * MiB, .real = 48 * MiB, .past = Past::wraps});
//   qmtest::lay_out_test_drive(drive);   // drive.partition(3): the destination, from 32 MiB
//   ... drive.log() ...
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/fuse_test_mount.h"
#include "tests/support/loop_device.h"
#include "tests/support/temp_dir.h"

namespace qmtest {

struct FuseTestDriveOptions {
  using Past = FuseTestMount::ServedFile::Past;
  using DroppedWrites = FuseTestMount::ServedFile::DroppedWrites;
  using Hold = FuseTestMount::ServedFile::Hold;  // until release()
  uint64_t claims = 0;  // bytes the drive claims
  uint64_t real = 0;    // bytes it keeps; 0: all it claims
  Past past = Past::drops;
  std::optional<DroppedWrites> drop_writes{};
  std::optional<Hold> hold{};
};

class FuseTestDrive {
 public:
  // Serves the drive and attaches a loop device over it, with nodes for its partitions.
  explicit FuseTestDrive(const FuseTestDriveOptions& options);
  ~FuseTestDrive();
  FuseTestDrive(const FuseTestDrive&) = delete;
  FuseTestDrive& operator=(const FuseTestDrive&) = delete;

  bool ok() const { return loop_ && loop_->ok(); }
  const std::string& error() const { return error_; }
  const std::string& device() const { return loop_->device(); }
  std::string partition(int number) const { return loop_->partition(number); }
  void rescan_partitions() { loop_->rescan_partitions(); }
  // The bytes that the drive really holds, from its start.
  std::string kept() const { return read_file(backing_); }
  // Puts `bytes` at `offset` of what the drive really holds, past the server: as the drive held
  // them before the test.
  void put(uint64_t offset, const std::string& bytes) const;
  // The server's log so far.
  std::string log() const;
  // Waits for the server to hold its request; false when it did not within `bound`.
  bool wait_for_hold(std::chrono::milliseconds bound) { return mount_->wait_for_hold(bound); }
  // Lets the held request go.
  void release() { mount_->release_hold(); }

 private:
  TempDir dir_;
  std::string backing_;
  std::unique_ptr<FuseTestMount> mount_;
  std::unique_ptr<LoopDevice> loop_;
  std::string error_;
};

// The layout of the tests' prepared drives: a GUID partition table with an EFI system partition
// up to 1 MiB, the application's partition of 31 MiB (entry 2, named as on a prepared drive; an
// HFS+ volume "Ondavia" with the application bundle) and the destination from 32 MiB to the
// backup table (entry 3, named as on a prepared drive, left blank). Throws std::runtime_error.
void lay_out_test_drive(FuseTestDrive& drive);

}  // namespace qmtest
