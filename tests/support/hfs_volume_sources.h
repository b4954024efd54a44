// HFS+ volumes of several makers, as raw volume images: the real volumes inside the fixture UDIF
// images (the platform's own formatter), volumes made by xorriso, and volumes of the project's
// own formatter filled with a sample tree.
#pragma once

#include <cstdint>
#include <string>

#include "programs/hfsplus_format/hfsplus_format.h"

namespace qmtest {

// Writes the bare HFS+ volume inside the fixture UDIF image `dmg_name` (in tests/fixtures/udif)
// to `out`, through dmg2img. False (with a test failure) when that fails.
bool extract_fixture_volume(const std::string& dmg_name, const std::string& out);

// Makes an HFS+ volume with xorriso from a small tree under `work_dir` (files in two folder
// levels, one with a non-ASCII name) and writes the volume alone, cut out of its Apple partition
// map at the offsets 7zz reports, to `out`. 2048-byte blocks, soft-locked, no free blocks.
bool make_xorriso_volume(const std::string& work_dir, const std::string& volume_name,
                         const std::string& out);

// What a formatter-made volume looks like.
struct FormattedVolumeOptions {
  uint64_t size = 8 << 20;
  uint32_t block_size = 4096;
  bool journaled = false;
  bool case_sensitive = false;   // HFSX
  uint64_t bitmap_capacity = 0;  // volume bytes the allocation file can describe; 0: just this one
  std::string volume_name;
  int folders = 4;               // sample tree: folders of files_per_folder files each
  int files_per_folder = 4;
};

// Formats a volume of `layout` into the image file `out`, filled with a sample tree made under
// `work_dir` (long and non-ASCII names included).
bool make_formatted_volume(const std::string& work_dir, const FormattedVolumeOptions& layout,
                           const std::string& out);

// Formats a volume with the project's formatter as `options` say (filled from a host folder when
// they name one); throws std::runtime_error with the formatter's message when it refuses.
void format_or_throw(const hfsplus::FormatOptions& options);

}  // namespace qmtest
