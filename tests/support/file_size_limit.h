// Writes that fail part way, for tests of what code does when a file cannot be written: the code
// runs in a child process whose files may not grow beyond a limit (a write past it fails with
// EFBIG), while renames, removals and reads work as usual.
#pragma once

#include <cstddef>
#include <functional>

namespace qmtest {

// Runs `body` in a forked child with the limit and returns the child's exit status, which is
// what `body` returned; -1 when the child could not be made or did not exit normally.
int run_with_file_size_limit(size_t limit, const std::function<int()>& body);

}  // namespace qmtest
