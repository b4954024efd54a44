// Questions about the volume that holds a path, where it cannot be found.
#include "media/extensions/volume_queries.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

TEST(VolumeQueries, PathsWithoutAVolume) {
  qmtest::TempDir dir;
  for (const std::string& path : {dir.file("missing"), std::string()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(KV::volume_name_at_path(path), std::nullopt);
    EXPECT_FALSE(KV::volume_supports_large_files(path));
  }
  EXPECT_TRUE(KV::volume_supports_large_files(dir.path()));
}

}  // namespace
