/*
 * Checks, on a tmpfs far too small for the data, that a write which runs out of space is reported
 * as ENOSPC, and that the same volume takes a small file once the failed one is removed.
 */
#include "foundation/file_io.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/environment.h"
#include "tests/support/scratch_volume.h"

namespace {

TEST(WriteFileContentsDevice, AFullFileSystemFailsTheWrite) {
  QM_REQUIRE_ROOT();
  qmtest::ScratchVolume fs("tmpfs", 64 << 10);
  ASSERT_TRUE(fs.ok());
  // 1 MiB against a volume of 64 KiB.
  const std::string big(1 << 20, 'x');
  std::shared_ptr<KV::Error> error;
  EXPECT_FALSE(KV::write_file_contents(big.data(), big.size(), fs.file("big"), &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, ENOSPC);

  // Once there is room again, what fits is written and reported as written.
  ASSERT_EQ(unlink(fs.file("big").c_str()), 0);
  const std::string small(1000, 'y');
  EXPECT_TRUE(KV::write_file_contents(small.data(), small.size(), fs.file("small")));
  EXPECT_EQ(KV::read_file_contents(fs.file("small")), small);
}

}  // namespace
