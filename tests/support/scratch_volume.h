// A fresh, empty file system mounted on a new folder for the length of a test: tmpfs, or ext4 on
// a loop device over a sparse image. Unmounted and detached on every way out. Needs root.
#pragma once

#include <memory>
#include <string>

#include "tests/support/loop_device.h"
#include "tests/support/mount.h"
#include "tests/support/temp_dir.h"

namespace qmtest {

class ScratchVolume {
 public:
  // `type` is "tmpfs" or "ext4"; `size` bounds the file system.
  explicit ScratchVolume(const std::string& type, unsigned long long size = 64ull << 20);
  ScratchVolume(const ScratchVolume&) = delete;
  ScratchVolume& operator=(const ScratchVolume&) = delete;

  bool ok() const { return mount_ && mount_->ok(); }
  // The mount point: the volume's root folder.
  const std::string& root() const { return root_; }
  Mount& mount() { return *mount_; }

 private:
  TempDir dir_;
  std::string root_;
  std::unique_ptr<LoopDevice> loop_;
  std::unique_ptr<Mount> mount_;
};

}  // namespace qmtest
