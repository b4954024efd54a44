// Volumes of several origins for the finishing chain's device and vm tests: each is copied to
// the start of a larger device, finished there, and checked with independent tools.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/hfs_volume_sources.h"
#include "tests/support/loop_device.h"
#include "tests/support/temp_dir.h"

namespace qmtest {

// A table describes volumes taken from disk image fixtures, xorriso and a formatter, each with the
// device to finish it on and the label expected afterwards. A test calls an origin's make for the
// volume, passes the result to copy_to_device_image with deviceSize, and finishes it under newName
// on a device of sectorSize. Volumes are built only when make is called, so reading the table runs
// none of the makers.
inline constexpr uint64_t kMiB = 1 << 20;

struct VolumeOrigin {
  const char* what;
  // Returns whether the volume was made. The fixture rows ignore work_dir; the others hand it to
  // their maker, and the vm test creates it beforehand.
  std::function<bool(const std::string& work_dir, const std::string& out)> make;  // the volume image
  // Larger than the volume, so that finishing has room to grow into.
  uint64_t deviceSize;
  unsigned sectorSize;
  const char* newName;
  // It has as many UTF-16 units as the old name: "Ondavia" over the 11 units of "XORRISO VOL" gets
  // four spaces, and "Ondavia Rescue" over "Short" is cut to "Ondav".
  std::string expectedLabel;  // the new name as stored: decomposed, cut or padded
};

inline const std::vector<VolumeOrigin>& finishing_origins() {
  // Built on the first call and shared by later ones, so the returned reference stays valid.
  static const std::vector<VolumeOrigin> origins = {
    {"fixture gpt.dmg",
     [](const std::string&, const std::string& out) { return extract_fixture_volume("gpt.dmg", out); },
     64 * kMiB, 512, "Ondavia", "Ondavia         "},
    {"fixture zlib-compressed.dmg on 4096-byte sectors",
     [](const std::string&, const std::string& out) { return extract_fixture_volume("zlib-compressed.dmg", out); },
     48 * kMiB, 4096, "Ondavia \u00c4rzte", "Ondavia A\u0308rzte      "},
    {"fixture raw.dmg",
     [](const std::string&, const std::string& out) { return extract_fixture_volume("raw.dmg", out); },
     16 * kMiB, 512, "Ondavia Rescue", "Ondavi"},
    {"xorriso volume on 4096-byte sectors",
     [](const std::string& work, const std::string& out) { return make_xorriso_volume(work, "XORRISO VOL", out); },
     8 * kMiB, 4096, "Ondavia", "Ondavia    "},
    {"xorriso volume",
     [](const std::string& work, const std::string& out) { return make_xorriso_volume(work, "XORRISO VOL", out); },
     8 * kMiB, 512, "Ondavia", "Ondavia    "},
    {"formatter 512-byte blocks, multi-level catalog, spare allocation room",
     [](const std::string& work, const std::string& out) {
       FormattedVolumeOptions layout;
       layout.size = 8 * kMiB;
       layout.block_size = 512;
       // Room for 64 MiB covers the 32 MiB device, so this grow needs no larger allocation file.
       layout.bitmap_capacity = 64 * kMiB;
       layout.volume_name = "Gr\u00f6\u00dfe \u00dcn\u00efcode";  // 16 units decomposed
       layout.folders = 12;
       layout.files_per_folder = 25;
       return make_formatted_volume(work, layout, out);
     },
     32 * kMiB, 512, "Ondavia", "Ondavia         "},
    {"formatter 1024-byte blocks, allocation file without spare room",
     [](const std::string& work, const std::string& out) {
       FormattedVolumeOptions layout;
       layout.size = 4 * kMiB;
       // One bitmap block of 1024 bytes covers 8192 blocks, or 8 MiB. The 64 MiB device has 65,536
       // blocks and needs 8 bitmap blocks, so the allocation file must grow.
       layout.block_size = 1024;
       layout.volume_name = "Short";
       return make_formatted_volume(work, layout, out);
     },
     64 * kMiB, 512, "Ondavia Rescue", "Ondav"},
    {"formatter 4096-byte blocks, journaled, on 4096-byte sectors",
     [](const std::string& work, const std::string& out) {
       FormattedVolumeOptions layout;
       // On the 128 MiB device this becomes 32,768 blocks, whose bits fill one 4096-byte bitmap
       // block exactly.
       layout.size = 16 * kMiB;
       layout.journaled = true;
       layout.volume_name = "Journaled Formatted";
       return make_formatted_volume(work, layout, out);
     },
     128 * kMiB, 4096, "\u65e5\u672c\u8a9e\u306e\u540d\u524d",
     "\u65e5\u672c\u8a9e\u306e\u540d\u524d             "},
    {"formatter HFSX, 2048-byte blocks, journaled",
     [](const std::string& work, const std::string& out) {
       FormattedVolumeOptions layout;
       layout.size = 12 * kMiB;
       layout.block_size = 2048;
       layout.journaled = true;
       layout.case_sensitive = true;  // the sample's root names sort differently by bare units
       layout.volume_name = "Case Sensitive";
       return make_formatted_volume(work, layout, out);
     },
     48 * kMiB, 512, "Ondavia", "Ondavia       "},
    {"formatter 4096-byte blocks, 255-unit volume name",
     [](const std::string& work, const std::string& out) {
       FormattedVolumeOptions layout;
       layout.size = 8 * kMiB;
       // 255 units is the longest name HFS+ allows. The new name has 14 units once its umlaut is
       // decomposed, hence the 241 spaces.
       layout.volume_name = std::string(255, 'v');
       return make_formatted_volume(work, layout, out);
     },
     24 * kMiB, 512, "Ondavia \u00c4rzte", "Ondavia A\u0308rzte" + std::string(241, ' ')},
  };
  return origins;
}

// A sparse device image of `size` bytes that starts with the bytes of `volume`.
inline void copy_to_device_image(const std::string& volume, const std::string& device_image,
                                 uint64_t size) {
  make_sparse_file(device_image, size);
  std::string bytes = read_file(volume);
  // Opened without O_TRUNC, which would discard the length just set; the bytes behind the volume
  // stay a hole that reads as zeros.
  int fd = open(device_image.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

}  // namespace qmtest
