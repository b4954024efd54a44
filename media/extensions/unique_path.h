// Free names for new items beside existing ones.
#pragma once

#include <string>

namespace KV {

// path itself when nothing is there (a dangling link counts as something); otherwise the first
// of "path 1", "path 2", ... at which nothing is ("report.txt" becomes "report.txt 1"). Only a
// name: the place may be taken by the time the caller uses it.
std::string make_path_unique(const std::string& path);

}  // namespace KV
