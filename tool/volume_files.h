// Small checks and removals of single files, by path, for the steps that work on a volume's
// files. Paths are followed (stat), as the steps ask whether something usable is there.
#pragma once

#include <string>

// Something exists at `path` (a link only when its target does).
bool path_exists(const std::string& path);

// A folder, or a link to one, is at `path`.
bool is_directory(const std::string& path);

// Unlinks the file (a folder is not removed), once more when the first call is interrupted.
// True when nothing is left at `path`, also when nothing was there; errno tells a failure.
bool remove_file_if_present(const std::string& path);
