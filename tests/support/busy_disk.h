// A disk that a writer must refuse: a loop device over a GPT image whose first partition holds an
// ext4 volume that is mounted (read-only, so that nothing but the code under test could change a
// byte of the disk), with a symbolic link to that partition; its second partition is free.
// Everything is undone on every way out. Needs root, sfdisk and mkfs.ext4.
#pragma once

#include <memory>
#include <string>

#include "tests/support/loop_device.h"
#include "tests/support/mount.h"
#include "tests/support/temp_dir.h"

namespace qmtest {

class BusyDisk {
 public:
  // Failures are reported as test failures; ok() says whether the disk stands as described.
  BusyDisk();

  bool ok() const { return loop_->ok() && mount_ && mount_->ok(); }
  const std::string& device() const { return loop_->device(); }
  std::string mounted_partition() const { return loop_->partition(1); }
  std::string free_partition() const { return loop_->partition(2); }
  // A symbolic link to the mounted partition, in a folder of its own.
  std::string link() const { return dir_.file("link"); }

 private:
  TempDir dir_;
  std::unique_ptr<LoopDevice> loop_;
  std::unique_ptr<Mount> mount_;
};

}  // namespace qmtest
