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
  const std::string list = qmtest::utilities_list_path(root, "macOS Utilities");
  const std::string original = qmtest::read_file(list);
  fill_volume(root);

  std::shared_ptr<KV::Error> error;
  EXPECT_FALSE(inject_app_into_utilities(nullptr, root, root + "/Applications/Ondavia.app", &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 12);
  EXPECT_EQ(error->message.str(), "Failed to inject app.");
  EXPECT_EQ(qmtest::read_file(list), original);
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(list).parent_path()))
    EXPECT_EQ(entry.path().filename(), "Utilities.plist") << "nothing else is left beside the list";

  // With room again, the injection goes through.
  std::filesystem::remove(root + "/filler");
  EXPECT_TRUE(inject_app_into_utilities(nullptr, root, root + "/Applications/Ondavia.app", nullptr));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, UtilitiesOnVolume, ::testing::Values("tmpfs", "ext4"));

}  // namespace
