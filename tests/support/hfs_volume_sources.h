// HFS+ volumes made by other people's code, as raw volume images: the real volumes inside the
// fixture UDIF images (the platform's own formatter) and volumes made by xorriso.
#pragma once

#include <cstdint>
#include <string>

namespace qmtest {

// Writes the bare HFS+ volume inside the fixture UDIF image `dmg_name` (in tests/fixtures/udif)
// to `out`, through dmg2img. False (with a test failure) when that fails.
bool extract_fixture_volume(const std::string& dmg_name, const std::string& out);

// Makes an HFS+ volume with xorriso from a small tree under `work_dir` (files in two folder
// levels, one with a non-ASCII name) and writes the volume alone, cut out of its Apple partition
// map at the offsets 7zz reports, to `out`. 2048-byte blocks, soft-locked, no free blocks.
bool make_xorriso_volume(const std::string& work_dir, const std::string& volume_name,
                         const std::string& out);

}  // namespace qmtest
