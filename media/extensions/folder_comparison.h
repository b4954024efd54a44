// Whether two folder trees hold the same things: the same relative paths, folders where folders
// are, and files with the same bytes. Symbolic links are not walked into; a link counts as what
// it leads to (a folder, or a file whose bytes are compared), and a dangling one as missing.
#pragma once

#include <string>

namespace KV {

// True when both paths are folders (links followed) and their trees are equal as above, also
// when both are empty; false when either is no folder, cannot be listed, or the trees differ in a
// path, in a kind, or in a file's bytes (a file that cannot be read differs from everything).
bool is_directory_equal_to_directory(const std::string& first, const std::string& second);

}  // namespace KV
