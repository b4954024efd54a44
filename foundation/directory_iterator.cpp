/*
 * Runs the directory walk on the POSIX calls and hands it out as an abstract iterator_state.
 * make_iterator_state opens the starting directory first, so the caller gets either a started walk
 * or null. Later increments reach the system through posix_dir_ops.
 */
#include "foundation/directory_iterator.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string>

#include "foundation/directory_iteration_state.h"

namespace korvane {
namespace filesystem {
inline namespace v1 {
namespace ifilesystem {
namespace {

// The POSIX directory calls. glibc's opendir opens its descriptor close-on-exec.
struct posix_dir_ops {
  using handle = DIR*;

  handle opendir(const char* path) { return ::opendir(path); }
  const dirent* readdir(handle dir) { return ::readdir(dir); }
  void closedir(handle dir) { ::closedir(dir); }
  // Device and inode identify the open directory whatever path led to it, so the walk can
  // recognise a link back to an ancestor.
  bool identify(handle dir, uint64_t& device, uint64_t& inode) {
    struct stat st {};
    if (fstat(dirfd(dir), &st) != 0) return false;
    device = st.st_dev;
    inode = st.st_ino;
    return true;
  }
};

class iterator_category_impl : public std::error_category {
 public:
  const char* name() const noexcept override { return "Filesystem iterator"; }
  std::string message(int code) const override {
    if (code == non_utf8_name_error) return "A non-UTF8 path name was encountered. It has been skipped.";
    return std::system_category().message(EINVAL);
  }
};

}  // namespace

iterator_state::~iterator_state() = default;

std::shared_ptr<iterator_state> make_iterator_state(const path& dir, int options, std::error_code& ec) {
  auto walk = std::make_shared<state<posix_dir_ops>>(posix_dir_ops{}, options);
  // Under skip_permission_denied, EACCES still gives true: the walk then holds one unopened frame,
  // which the first increment pops before reporting the end.
  if (!walk->push(dir, ec)) return nullptr;
  return walk;
}

const std::error_code& permission_denied_error() {
  static const std::error_code denied(EACCES, std::system_category());
  return denied;
}

const std::error_category& iterator_error_category() {
  // Error categories compare by address, so equal codes must share this one instance.
  static const iterator_category_impl category;
  return category;
}

}  // namespace ifilesystem
}  // namespace v1
}  // namespace filesystem
}  // namespace korvane
