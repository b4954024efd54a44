/*
 * Builds a drive in layers inside one temporary folder: a sparse backing file, a FUSE mount that
 * serves it with the chosen faults, and a loop device over the served file. A mount or loop device
 * that fails is reported through ok() and error(), which callers check before using the device.
 * put() writes the backing file directly, bypassing the server, while lay_out_test_drive() works
 * through the loop device.
 */
#include "tests/support/fuse_test_drive.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/command.h"
#include "tests/support/hfs_volume_sources.h"
#include "tests/support/prepared_drive.h"
#include "tests/support/recovery_volume.h"

namespace qmtest {

FuseTestDrive::FuseTestDrive(const FuseTestDriveOptions& options) : backing_(dir_.file("kept.img")) {
  make_sparse_file(backing_, options.real != 0 ? options.real : options.claims);
  mount_ = std::make_unique<FuseTestMount>(dir_.file("mnt"), FuseTestMount::ServedFile{.backing = backing_,
                                                                                        .claims = options.claims,
                                                                                        .past = options.past,
                                                                                        .drop_writes = options.drop_writes,
                                                                                        .hold = options.hold,
                                                                                        .log = dir_.file("log")});
  if (!mount_->ok()) {
    // loop_ stays null here, so ok() is false and device() and partition() must not be called.
    error_ = mount_->error();
    return;
  }
  loop_ = std::make_unique<LoopDevice>(mount_->file(), 0, true);
  if (!loop_->ok()) error_ = "cannot attach a loop device over the served drive";
}

// The loop device goes first: the server must answer until it has.
FuseTestDrive::~FuseTestDrive() { loop_.reset(); }

void FuseTestDrive::put(uint64_t offset, const std::string& bytes) const {
  const int fd = open(backing_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("cannot write " + backing_);
  close(fd);
}

std::string FuseTestDrive::log() const { return path_exists(dir_.file("log")) ? read_file(dir_.file("log")) : ""; }

void lay_out_test_drive(FuseTestDrive& drive) {
  // With 512-byte sectors, entry 2 runs from sector 2048 (1 MiB) to 65535, which is 31 MiB, and
  // entry 3 starts at 65536 (32 MiB). Alignment 1 lets entry 1 start at sector 34, right behind
  // the table.
  const CommandResult table =
      run({"sgdisk", "-a", "1", "-n", "1:34:2047", "-t", "1:ef00", "-n", "2:2048:65535", "-t", "2:af00", "-c",
           std::string("2:") + kPreparedBootEntryName, "-n", "3:65536:0", "-t", "3:af00", "-c",
           std::string("3:") + kPreparedDestEntryName, drive.device()});
  if (table.status != 0) throw std::runtime_error("sgdisk failed: " + table.out + table.err);
  // The new table must be read again before partition(2) is used below.
  drive.rescan_partitions();
  TempDir staging;
  make_app_bundle(staging.file("Ondavia.app"), ondavia_app_layout());
  format_or_throw({.target = drive.partition(2), .volume_name = kAppVolumeName, .block_size = 4096,
                   .source = staging.path()});
  // Written through the partition's node, whose cache the whole disk's node does not share.
  run({"blockdev", "--flushbufs", drive.device()});
}

}  // namespace qmtest
