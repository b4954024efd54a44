// A fresh file system mounted for the length of a test: ext4 on a loop device over a sparse image
// (made with mkfs.ext4), or tmpfs. Unmounted and detached on every way out. Needs root.
#pragma once

#include <memory>
#include <string>

#include "tests/support/loop_device.h"
#include "tests/support/mount.h"
#include "tests/support/temp_dir.h"

namespace qmtest {

class ScratchVolume {
 public:
  // type is "ext4" or "tmpfs"; size in bytes. ok() says whether the volume is mounted; failures
  // are reported as test failures.
  ScratchVolume(const std::string& type, unsigned long long size);

  bool ok() const { return mount_ && mount_->ok(); }
  // The folder on which the volume is mounted.
  const std::string& root() const { return root_; }
  // root() + "/" + name
  std::string file(const std::string& name) const { return root_ + "/" + name; }
  // Remounts with new options ("ro", "rw"); false on failure.
  bool remount(const std::string& options) { return mount_ && mount_->remount(options); }

 private:
  TempDir dir_;
  std::string root_;
  std::unique_ptr<LoopDevice> loop_;
  std::unique_ptr<Mount> mount_;
};

// Fills the volume that holds the folder `root` with the file root + "/filler" until a write fails
// for lack of room (down to single bytes). Fails the test when a write fails otherwise.
void fill_volume(const std::string& root);

// Removes the filler that fill_volume wrote and returns once its room can be written again: a
// journaled file system (ext4) hands out the blocks of an unlinked file only after its journal has
// committed the unlink, which syncfs forces and waits for. Fails the test when either fails.
void remove_filler(const std::string& root);

}  // namespace qmtest
