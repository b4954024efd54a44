/*
 * Checks the two label bitmaps built into the tool, first the bytes of each and then that the
 * generator script still prints exactly the source they are compiled from. A change to that source
 * alone, or to the script alone, therefore fails the second test.
 */
#include "tool/disk_labels.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/python.h"
#include "tests/support/temp_dir.h"

namespace {

template <size_t N>
void expect_label(const std::array<unsigned char, N>& label, unsigned width, unsigned height) {
  // Five header bytes, one for the version and two each for width and height with the high byte
  // first, come before one byte per pixel: 5 + 60 * 12 = 725 for the smaller label. The assertion
  // ends the function before the loops below could index past the array.
  ASSERT_EQ(N, 5 + width * height);
  EXPECT_EQ(label[0], 1) << "format version";
  EXPECT_EQ(label[1] << 8 | label[2], width);
  EXPECT_EQ(label[3] << 8 | label[4], height);
  const std::set<unsigned> text = {0x2A, 0x55, 0x80, 0xAB, 0xD6, 0xF6, 0xF7, 0xF8,
                                   0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};
  std::set<unsigned> used;
  unsigned text_pixels = 0;
  for (size_t i = 5; i < N; ++i) {
    if (label[i] == 0) continue;
    EXPECT_TRUE(text.count(label[i])) << "pixel " << i - 5 << " has index " << unsigned(label[i]);
    used.insert(label[i]);
    ++text_pixels;
  }
  // Drawn text: full coverage in the strokes, several levels along their edges, background
  // around it (the border rows and columns stay empty).
  EXPECT_TRUE(used.count(0xFF));
  EXPECT_GE(used.size(), 8u) << "anti-aliased edges";
  // For 60 by 12 pixels the two bounds mean more than 72 and fewer than 360 drawn pixels.
  EXPECT_GT(text_pixels, width * height / 10);
  EXPECT_LT(text_pixels, width * height / 2);
  for (unsigned x = 0; x < width; ++x) {
    EXPECT_EQ(label[5 + x], 0) << "top row";
    EXPECT_EQ(label[5 + (height - 1) * width + x], 0) << "bottom row";
  }
}

TEST(DiskLabels, HeaderSizesAndColourIndices) {
  expect_label(disk_label, 60, 12);
  expect_label(disk_label_2x, 121, 24);
}

TEST(DiskLabels, TheSourceIsWhatTheGeneratorDraws) {
  QM_REQUIRE_PROGRAM("python3");
  qmtest::CommandResult generated =
      qmtest::run({qmtest::python_interpreter(), qmtest::source_dir() + "/scripts/make-disk-labels"});
  ASSERT_EQ(generated.status, 0) << generated.err;
  EXPECT_EQ(generated.out, qmtest::read_file(qmtest::source_dir() + "/tool/disk_labels.cpp"));
}

}  // namespace
