/*
 * Gives each parameterised test its own loop device over an empty image, with the test parameter
 * as sector size; write then runs shell tools against that device.
 */
#include "tests/support/loop_disk_fixture.h"

#include "tests/support/command.h"
#include "tests/support/environment.h"

namespace qmtest {

void LoopDiskFixture::SetUp() {
  QM_REQUIRE_ROOT();
  make_sparse_file(dir_.file("disk.img"), 64ull << 20);
  loop_ = std::make_unique<LoopDevice>(dir_.file("disk.img"), GetParam());
  ASSERT_TRUE(loop_->ok());
}

void LoopDiskFixture::write(const std::string& command, const std::string& arguments) {
  CommandResult r = sh(command + " " + loop_->device() + " " + arguments);
  ASSERT_EQ(r.status, 0) << command << "\n" << r.err;
}

}  // namespace qmtest
