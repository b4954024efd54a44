// The separator style of path appends and of the path-string helpers.
#pragma once

namespace korvane {

enum class path_style : int {
  native = 0,   // treated as posix; a function that receives it rewrites its own copy first
  posix = 1,    // separator "/", root "/"
  windows = 2,  // separator "\", long-path "\\?\", device "\\.\" and share "\\" prefixes, drive letters
};

}  // namespace korvane
