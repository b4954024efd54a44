/*
 * Mounts a new file system on a folder in a temporary directory, and offers helpers that use up
 * its room and give it back. The constructor stops at the first step that fails, which leaves
 * mount_ empty or not ok.
 */
#include "tests/support/scratch_volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/command.h"

namespace qmtest {

// Members are destroyed in reverse order: the mount goes before the loop device, and both before
// the directory that holds the image.
ScratchVolume::ScratchVolume(const std::string& type, unsigned long long size) : root_(dir_.file("volume")) {
  if (mkdir(root_.c_str(), 0755) != 0) {
    ADD_FAILURE() << "cannot make " << root_;
    return;
  }
  if (type == "tmpfs") {
    mount_ = std::make_unique<Mount>("tmpfs", root_, "tmpfs", "size=" + std::to_string(size));
    return;
  }
  std::string image = dir_.file("image");
  make_sparse_file(image, size);
  // The image is a regular file and not a block device, so -F is needed to make mkfs accept it
  // without asking.
  if (run({"mkfs." + type, "-q", "-F", image}).status != 0) {
    ADD_FAILURE() << "mkfs." << type << " failed";
    return;
  }
  loop_ = std::make_unique<LoopDevice>(image);
  if (!loop_->ok()) return;
  mount_ = std::make_unique<Mount>(loop_->device(), root_, type);
}

void fill_volume(const std::string& root) {
  int fd = open((root + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Each time room runs out the block is halved, from 65536 down to 1 byte; only a failed
  // single-byte write ends the filling.
  std::string block(1 << 16, 'f');
  for (;;) {
    ssize_t n = write(fd, block.data(), block.size());
    if (n > 0) continue;
    if (errno != ENOSPC) {
      ADD_FAILURE() << "filling " << root << ": " << strerror(errno);
      break;
    }
    if (block.size() == 1) break;
    block.resize(block.size() / 2);  // and fill the last partial blocks
  }
  close(fd);
}

void remove_filler(const std::string& root) {
  const std::string filler = root + "/filler";
  ASSERT_EQ(unlink(filler.c_str()), 0) << "removing " << filler << ": " << strerror(errno);
  const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << root << ": " << strerror(errno);
  const int synced = syncfs(fd);
  // Saved at once, because close may change errno before the message is made.
  const int error = errno;
  close(fd);
  ASSERT_EQ(synced, 0) << "syncfs of " << root << ": " << strerror(error);
}

}  // namespace qmtest
