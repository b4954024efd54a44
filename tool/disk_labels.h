// The labels that the firmware's boot picker shows under the recovery volume: ".disk_label" and
// ".disk_label_2x" in "System/Library/CoreServices". Each is a 5-byte header (format version 1,
// big-endian width and height in pixels) and one byte per pixel, rows from top to bottom, each
// row left to right: 0 is the background, the text's pixels index the firmware's colour table
// with one of 0x2A, 0x55, 0x80, 0xAB, 0xD6 and 0xF6 to 0xFF.
//
// The arrays are drawn by scripts/make-disk-labels, which writes tool/disk_labels.cpp.
#pragma once

#include <array>

// 60 x 12 pixels.
extern const std::array<unsigned char, 725> disk_label;
// 121 x 24 pixels, for screens of double density.
extern const std::array<unsigned char, 2909> disk_label_2x;
