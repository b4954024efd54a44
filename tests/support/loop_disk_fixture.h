// A parameterised test fixture: a loop device over a fresh 64 MiB sparse file, with the logical
// sector size the parameter names (512 or 4096), for tests of partition maps that the system's
// own tools write onto it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/loop_device.h"
#include "tests/support/temp_dir.h"

namespace qmtest {

class LoopDiskFixture : public testing::TestWithParam<unsigned> {
 protected:
  // Skips without root; fails when the device cannot be attached.
  void SetUp() override;

  // Runs `command DEVICE arguments` in a shell; fails the test when it fails.
  void write(const std::string& command, const std::string& arguments = "");

  // partx counts in 512-byte sectors whatever the device's sector size.
  uint64_t toPartxSectors(uint64_t blocks) const { return blocks * GetParam() / 512; }
  uint64_t fromPartxSectors(uint64_t sectors) const { return sectors * 512 / GetParam(); }

  TempDir dir_;
  std::unique_ptr<LoopDevice> loop_;
};

}  // namespace qmtest
