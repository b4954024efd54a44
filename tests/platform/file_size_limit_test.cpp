// The largest file of a volume, from the bits its file sizes take.
#include "platform/sys/file_size_limit.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

namespace sys = platform::sys;

TEST(FileSizeLimit, SignedBitsGiveTheLargestSize) {
  struct Case {
    long bits;
    std::optional<uint64_t> largest;
  };
  const Case cases[] = {
      {-1, std::nullopt},  // the volume does not tell
      {0, std::nullopt},
      {1, std::nullopt},
      {2, 1},
      {32, 0x7FFFFFFF},
      {33, 0xFFFFFFFF},
      {34, 0x1FFFFFFFF},
      {64, 0x7FFFFFFFFFFFFFFF},
      {65, 0xFFFFFFFFFFFFFFFF},
      {128, 0xFFFFFFFFFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    EXPECT_EQ(sys::maximum_file_size_for_bits(c.bits), c.largest);
  }
}

TEST(FileSizeLimit, OfAPath) {
  qmtest::TempDir dir;
  EXPECT_GT(sys::maximum_file_size(dir.path().c_str()).value_or(0), 0xFFFFFFFFull);
  EXPECT_EQ(sys::maximum_file_size(dir.file("missing").c_str()), std::nullopt);
}

}  // namespace
