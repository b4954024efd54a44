/*
 * Produces raw HFS+ volume images from three makers: volumes unpacked from fixtures, a partition
 * cut out of an xorriso hybrid image, and the output of the project's formatter. The functions
 * returning bool record a test failure when a tool or the formatter fails and then return false,
 * so callers need to stop on false. format_or_throw reports the same kind of failure as an
 * exception instead.
 */
#include "tests/support/hfs_volume_sources.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "programs/hfsplus_format/hfsplus_format.h"
#include "tests/support/command.h"
#include "tests/support/hfs_fixtures.h"
#include "tests/support/environment.h"
#include "tests/support/temp_dir.h"

namespace qmtest {

bool extract_fixture_volume(const std::string& dmg_name, const std::string& out) {
  CommandResult r = run({"dmg2img", fixture_dir() + "/udif/" + dmg_name, out});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The size is looked up only after dmg2img succeeded, because file_size throws when the file
  // doesn't exist. An empty image counts as failure.
  return r.status == 0 && std::filesystem::file_size(out) > 0;
}

bool make_xorriso_volume(const std::string& work_dir, const std::string& volume_name,
                         const std::string& out) {
  namespace fs = std::filesystem;
  const fs::path tree = fs::path(work_dir) / "tree";
  fs::create_directories(tree / "Library" / "Caf\u00e9 notes");
  write_file((tree / "readme.txt").string(), "a file at the root\n");
  write_file((tree / "Library" / "data.bin").string(), std::string(100000, 'd'));
  write_file((tree / "Library" / "Caf\u00e9 notes" / "note.txt").string(), "deep\n");
  const std::string iso = (fs::path(work_dir) / "hybrid.iso").string();
  CommandResult made = run({"xorriso", "-as", "mkisofs", "-hfsplus", "-apm-block-size", "512",
                            "-V", volume_name, "-o", iso, tree.string()});
  EXPECT_EQ(made.status, 0) << made.err;
  if (made.status != 0) return false;

  // The HFS+ partition's place, from 7zz's listing of the partition map.
  CommandResult listing = run({"7zz", "l", "-tAPM", "-slt", iso});
  std::istringstream lines(listing.out);
  std::string line;
  bool inVolume = false;
  // -1 stands for "not found", since 0 would be a valid offset.
  long long offset = -1, size = -1;
  while (std::getline(lines, line)) {
    // The listing has "Name = value" lines, and a Path line opens each entry. Offset and Size
    // count only while the current path ends in .hfs, so the values of other entries, such as the
    // ISO file itself, are passed over.
    if (line.rfind("Path = ", 0) == 0) inVolume = line.size() > 4 && line.ends_with(".hfs");
    if (!inVolume) continue;
    if (line.rfind("Offset = ", 0) == 0) offset = std::stoll(line.substr(9));
    if (line.rfind("Size = ", 0) == 0) size = std::stoll(line.substr(7));
  }
  EXPECT_GE(offset, 0) << listing.out;
  EXPECT_GT(size, 0) << listing.out;
  if (offset < 0 || size <= 0) return false;
  std::string bytes = read_file(iso);
  // substr would quietly return a shorter volume if the partition reached past the end of the
  // image.
  if (static_cast<size_t>(offset + size) > bytes.size()) return false;
  write_file(out, bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(size)));
  return true;
}

bool make_formatted_volume(const std::string& work_dir, const FormattedVolumeOptions& layout,
                           const std::string& out) {
  const std::string tree = work_dir + "/sample";
  make_sample_tree(tree, layout.folders, layout.files_per_folder);
  // Options not set here, such as the catalog node size and the number of allocation extents, keep
  // the formatter's defaults.
  hfsplus::FormatOptions o;
  o.target = out;
  o.size = layout.size;
  o.block_size = layout.block_size;
  o.journaled = layout.journaled;
  o.case_sensitive = layout.case_sensitive;
  o.bitmap_capacity = layout.bitmap_capacity;
  o.volume_name = layout.volume_name;
  o.source = tree;
  hfsplus::FormatReport report;
  std::string error;
  // Kept in a variable so that the failure is both recorded with the formatter's message and
  // returned to the caller.
  const bool made = hfsplus::format_volume(o, report, error);
  EXPECT_TRUE(made) << error;
  return made;
}

void format_or_throw(const hfsplus::FormatOptions& options) {
  hfsplus::FormatReport report;
  std::string error;
  if (!hfsplus::format_volume(options, report, error))
    throw std::runtime_error("formatting " + options.target + " as HFS+ failed: " + error);
}

}  // namespace qmtest
