// The application injection on real file systems, with the volume's root as mount point.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/environment.h"
#include "tests/support/recovery_volume.h"
#include "tests/support/scratch_volume.h"
#include "tests/support/temp_dir.h"
#include "tests/tool/inject_cases.h"
#include "tool/inject_app.h"

namespace {

class InjectOnVolume : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    QM_REQUIRE_ROOT();
    // tmpfs is mounted without being formatted, so only ext4 needs the mkfs program.
    if (GetParam() != "tmpfs") QM_REQUIRE_PROGRAM("mkfs.ext4");
    // 32ull << 20 is 32 MiB.
    volume_ = std::make_unique<qmtest::ScratchVolume>(GetParam(), 32ull << 20);
    ASSERT_TRUE(volume_->ok());
  }
  std::unique_ptr<qmtest::ScratchVolume> volume_;
};

TEST_P(InjectOnVolume, EveryCaseAtTheVolumesRoot) {
  for (const injecttest::InjectCase& c : injecttest::inject_cases()) {
    // One volume serves the whole list, but run_case expects an empty root, so what the previous
    // case left is removed first. The application's folder is new for each case.
    qmtest::clear_folder(volume_->root());
    qmtest::TempDir source;
    injecttest::run_case(c, volume_->root(), source.path());
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, InjectOnVolume, ::testing::Values("tmpfs", "ext4"));

}  // namespace
