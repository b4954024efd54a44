// Host folder trees to fill test volumes with: realistic names (long, non-ASCII, mixed case),
// nested folders, small files with known content and a symbolic link.
#pragma once

#include <string>
#include <vector>

namespace qmtest {

struct SampleTree {
  std::vector<std::string> folders;  // relative paths, parents before children
  std::vector<std::string> files;    // relative paths of regular files
  std::vector<std::string> links;    // relative paths of symbolic links
};

// Creates `root` (when missing) and under it `folders` folders of `files_per_folder` files each,
// plus a few fixed items with long and non-ASCII names. A file's content is its relative path.
SampleTree make_sample_tree(const std::string& root, int folders, int files_per_folder);

// A file name of `units` UTF-16 units (ASCII letters), for the 255-unit limit.
std::string long_name(size_t units);

}  // namespace qmtest
