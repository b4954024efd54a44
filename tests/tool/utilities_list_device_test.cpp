// The Utilities list injection on real file systems, with the volume's root as mount point.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/environment.h"
#include "tests/support/recovery_volume.h"
#include "tests/support/scratch_volume.h"
#include "tests/support/temp_dir.h"
#include "tests/tool/utilities_cases.h"
#include "tool/utilities_list.h"

namespace {

// Fills the volume at `root` until a write fails for lack of room.
void fill_volume(const std::string& root) {
  int fd = open((root + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::string block(1 << 16, 'f');
  for (;;) {
    ssize_t n = write(fd, block.data(), block.size());
    if (n > 0) continue;
    ASSERT_EQ(errno, ENOSPC);
    if (block.size() == 1) break;
    block.resize(block.size() / 2);  // and fill the last partial blocks
  }
  close(fd);
}

class UtilitiesOnVolume : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    QM_REQUIRE_ROOT();
    if (GetParam() != "tmpfs") QM_REQUIRE_PROGRAM("mkfs.ext4");
    volume_ = std::make_unique<qmtest::ScratchVolume>(GetParam(), 32ull << 20);
    ASSERT_TRUE(volume_->ok());
  }
  std::unique_ptr<qmtest::ScratchVolume> volume_;
};

TEST_P(UtilitiesOnVolume, EveryCaseAtTheVolumesRoot) {
  for (const utilitiestest::UtilitiesCase& c : utilitiestest::utilities_cases()) {
    qmtest::clear_folder(volume_->root());
    utilitiestest::run_utilities_case(c, volume_->root());
  }
}

TEST_P(UtilitiesOnVolume, AFullVolumeGetsItsPreviousListBack) {
  const std::string root = volume_->root();
  qmtest::make_recovery_volume(root);
  fill_volume(root);
  utilitiestest::expect_previous_list_put_back(root);

  // With room again, the injection goes through.
  std::filesystem::remove(root + "/filler");
  EXPECT_TRUE(inject_app_into_utilities(nullptr, root, root + "/Applications/Ondavia.app", nullptr));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, UtilitiesOnVolume, ::testing::Values("tmpfs", "ext4"));

}  // namespace
