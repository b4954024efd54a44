// Recursive directory iteration: a depth-first walk over opendir/readdir that hands out one entry
// per step (its path and file type) or one error. Options choose recursion, hidden files,
// packages, mount points, symbolic links to directories, unreadable directories, "._" companion
// files and a second, post-order report of each directory. The walk's state is shared through a
// std::shared_ptr so that iterators over it copy cheaply.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <system_error>

#include "foundation/file_status.h"
#include "foundation/path.h"

namespace korvane {
namespace filesystem {
inline namespace v1 {

// Option bits of a walk.
struct directory_options {
  // A symbolic link whose target is a directory is descended into (never twice into one
  // directory along the same branch: a link back to an ancestor is reported, not followed).
  static constexpr int follow_directory_symlink = 0x1;
  // A directory that cannot be opened with EACCES is reported but not descended, without an error.
  static constexpr int skip_permission_denied = 0x2;
  // Only the starting directory's own entries.
  static constexpr int no_recursion = 0x100000;
  // Entries for which is_hidden holds are left out.
  static constexpr int skip_hidden = 0x200000;
  // Packages are reported but not descended.
  static constexpr int skip_packages = 0x400000;
  // Mount points are descended; without it they are reported but not descended.
  static constexpr int cross_mount_points = 0x800000;
  // Every directory below the start that was descended or held back is reported again after its
  // contents.
  static constexpr int post_order = 0x1000000;
  // "._" companions are reported even when their main file exists.
  static constexpr int keep_apple_double = 0x2000000;
};

// The entry of the last step. The type and the two values are atomics so that the entry's user
// may read them while the walk's owner is not stepping.
struct directory_entry {
  path entry_path;
  std::atomic<int> type{static_cast<int>(file_type::none)};
  // Belong to the entry's user (what it learns about the entry); every step resets them.
  std::atomic<int64_t> cached_size{-1};
  std::atomic<int64_t> cached_time{std::numeric_limits<int64_t>::min()};
};

namespace ifilesystem {

class iterator_state {
 public:
  // The next entry's path, its type in type; an empty path means the end (ec clear, at_end) or a
  // failed step (ec set; the next step goes on after the failure).
  virtual path increment(int& type, std::error_code& ec) = 0;
  virtual ~iterator_state();
  // Leaves the directory being listed (closing it).
  virtual void pop() {}
  // How deep the last entry lies below the starting directory (0 for its own entries).
  virtual int depth() const { return 0; }
  // Declines to descend into the directory just reported; does nothing after any other step.
  virtual void disable_recursion_pending() {}
  virtual bool at_end() const { return entry_.entry_path.empty(); }

  const directory_entry& entry() const { return entry_; }

 protected:
  directory_entry entry_;
};

// A walk of dir with the given directory_options bits, standing before its first entry. Empty with
// ec set when dir cannot be opened (with skip_permission_denied an unreadable dir gives a walk
// that ends at once).
std::shared_ptr<iterator_state> make_iterator_state(const path& dir, int options, std::error_code& ec);

// {EACCES, system category}: what a step reports for a directory it may not open.
const std::error_code& permission_denied_error();

// The category of the walk's own errors: "Filesystem iterator"; code 1 is a name that is not
// valid UTF-8.
const std::error_category& iterator_error_category();
inline constexpr int non_utf8_name_error = 1;

}  // namespace ifilesystem
}  // namespace v1
}  // namespace filesystem
}  // namespace korvane
