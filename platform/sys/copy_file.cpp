#include "platform/sys/copy_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "platform/sys/confined_path.h"
#include "platform/sys/extended_attributes.h"
#include "platform/sys/folder_names.h"
#include "platform/sys/file_data.h"
#include "platform/unique_descriptor.h"

struct platform::sys::copyfile_state {
  copyfile_callback_t callback = nullptr;
  void* context = nullptr;
  std::string source;
  std::string destination;
};

namespace platform::sys {
namespace {

constexpr int kDeepestFolder = 256;

// Opens an entry: below a folder's descriptor, the name alone, never through a link and never into
// another mount (EXDEV: a mount point inside the tree is not copied); a path given by the caller
// as it stands.
int open_entry(int dir, const char* name, int flags, mode_t mode = 0) {
  if (dir == AT_FDCWD) return openat(dir, name, flags | O_CLOEXEC, mode);
  return resolve(dir, name, flags, Confinement::tree, mode);
}

// Opens for reading without touching the access time where the caller may ask for that (owner
// or privileged); elsewhere plainly.
int open_source(int dir, const char* name, int flags) {
  int fd = open_entry(dir, name, flags | O_RDONLY | O_NOCTTY | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = open_entry(dir, name, flags | O_RDONLY | O_NOCTTY);
  return fd;
}

// An entry: the descriptor of its folder and its name there, for the calls that work relative to
// a folder (so that a folder swapped for a link under the copy is never walked), and its whole
// path, for the reports.
struct entry_place {
  int dir;
  const char* name;
  const std::string& path;
};

// A link cannot be opened: its attributes are reached by a path through its folder's descriptor.
std::string link_path(const entry_place& place) {
  return place.dir == AT_FDCWD ? std::string(place.name) : entry_path(place.dir, place.name);
}

class Copier {
 public:
  Copier(copyfile_state* state, copyfile_flags_t flags) : state_(state), flags_(flags) {}

  // False when the copy must stop; error() holds the errno then.
  bool copy_entry(const entry_place& from, const entry_place& to, int depth, bool follow);
  int error() const { return error_; }

 private:
  bool has(copyfile_flags_t flag) const { return (flags_ & flag) != 0; }

  int report(int what, int stage, const std::string& from, const std::string& to);
  // An entry failed with err: true when the callback passes it over, false when the copy stops.
  bool failed(int what, const entry_place& from, const entry_place& to, int err);
  // An entry is complete: false when the callback stops the copy there.
  bool finished(int what, const entry_place& from, const entry_place& to);

  bool copy_regular(const entry_place& from, const entry_place& to, bool follow);
  bool copy_link(const entry_place& from, const entry_place& to, const struct stat& status);
  bool copy_folder(const entry_place& from, const entry_place& to, int depth, bool follow);
  // Owner and group of the copy; false when either could not be kept (errors other than a lack
  // of rights are failures: ec set).
  bool keep_owner(int fd, const struct stat& source, std::error_code& ec);
  // Attributes, then owner and group of a new file or folder (owner_kept: both could be kept).
  bool start_metadata(int from, int to, const struct stat& source, bool& owner_kept, std::error_code& ec);
  // Mode, lists and times of a finished file or folder, in that order.
  bool finish_metadata(int from, int to, const struct stat& source, bool owner_kept, std::error_code& ec);

  copyfile_state* state_;
  copyfile_flags_t flags_;
  int error_ = 0;
  // The folders this copy made or entered, so that a copy into its own source ends.
  std::set<std::pair<dev_t, ino_t>> destination_folders_;
};

int Copier::report(int what, int stage, const std::string& from, const std::string& to) {
  if (state_ == nullptr) return copyfile_continue;
  state_->source = from;
  state_->destination = to;
  if (state_->callback == nullptr) return copyfile_continue;
  return state_->callback(what, stage, state_, from.c_str(), to.c_str(), state_->context);
}

bool Copier::failed(int what, const entry_place& from, const entry_place& to, int err) {
  if (state_ != nullptr) {
    state_->source = from.path;
    state_->destination = to.path;
  }
  if (state_ == nullptr || state_->callback == nullptr) {
    error_ = err;
    return false;
  }
  errno = err;
  int answer = state_->callback(what, copyfile_err, state_, from.path.c_str(), to.path.c_str(), state_->context);
  if (answer != copyfile_quit) return true;
  error_ = err;
  return false;
}

bool Copier::finished(int what, const entry_place& from, const entry_place& to) {
  if (report(what, copyfile_finish, from.path, to.path) != copyfile_quit) return true;
  error_ = ECANCELED;
  return false;
}

bool Copier::copy_entry(const entry_place& from, const entry_place& to, int depth, bool follow) {
  struct stat status {};
  if (fstatat(from.dir, from.name, &status, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
    return failed(copyfile_recurse_file, from, to, errno);
  bool folder = S_ISDIR(status.st_mode);
  int answer = report(folder ? copyfile_recurse_dir : copyfile_recurse_file, copyfile_start, from.path, to.path);
  if (answer == copyfile_quit) {
    error_ = ECANCELED;
    return false;
  }
  if (answer == copyfile_skip) return true;
  if (folder) return copy_folder(from, to, depth, follow);
  if (S_ISREG(status.st_mode)) return copy_regular(from, to, follow);
  if (S_ISLNK(status.st_mode)) return copy_link(from, to, status);
  return failed(copyfile_recurse_file, from, to, ENOTSUP);
}

bool Copier::keep_owner(int fd, const struct stat& source, std::error_code& ec) {
  if (fchown(fd, source.st_uid, source.st_gid) != 0) {
    if (errno != EPERM) {
      ec.assign(errno, std::system_category());
      return false;
    }
    // Not ours to give away; the group may still be one of ours.
    [[maybe_unused]] int ignored = fchown(fd, static_cast<uid_t>(-1), source.st_gid);
  }
  ec.clear();
  struct stat now {};
  return fstat(fd, &now) == 0 && now.st_uid == source.st_uid && now.st_gid == source.st_gid;
}

bool Copier::start_metadata(int from, int to, const struct stat& source, bool& owner_kept, std::error_code& ec) {
  if (has(copyfile_xattr) && !copy_extended_attributes({from, nullptr}, {to, nullptr}, ec)) return false;
  owner_kept = true;
  if (has(copyfile_stat)) {
    owner_kept = keep_owner(to, source, ec);
    if (ec) return false;
  }
  ec.clear();
  return true;
}

bool Copier::finish_metadata(int from, int to, const struct stat& source, bool owner_kept, std::error_code& ec) {
  if (has(copyfile_stat)) {
    mode_t mode = source.st_mode & 07777;
    if (!owner_kept) mode &= ~(S_ISUID | S_ISGID);
    if (fchmod(to, mode) != 0) {
      ec.assign(errno, std::system_category());
      return false;
    }
  }
  if (has(copyfile_acl) && !copy_access_control_lists({from, nullptr}, {to, nullptr}, ec)) return false;
  if (has(copyfile_stat)) {
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (futimens(to, times) != 0) {
      ec.assign(errno, std::system_category());
      return false;
    }
  }
  ec.clear();
  return true;
}

bool Copier::copy_regular(const entry_place& from, const entry_place& to, bool follow) {
  // Not blocking: should a pipe have taken the file's place, opening it must not wait.
  UniqueDescriptor in(open_source(from.dir, from.name, O_NONBLOCK | (follow ? 0 : O_NOFOLLOW)));
  if (in.get() < 0) return failed(copyfile_recurse_file, from, to, errno);
  struct stat status {};
  if (fstat(in.get(), &status) != 0) return failed(copyfile_recurse_file, from, to, errno);
  if (!S_ISREG(status.st_mode)) return failed(copyfile_recurse_file, from, to, ENOTSUP);

  int out_flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  mode_t create_mode = status.st_mode & 0777;
  struct stat existing {};
  // A pipe or a device node in the copy's place is never opened: that has effects of its own.
  if (fstatat(to.dir, to.name, &existing, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(existing.st_mode) &&
      !S_ISLNK(existing.st_mode))
    return failed(copyfile_recurse_file, from, to, ENOTSUP);
  UniqueDescriptor out(open_entry(to.dir, to.name, out_flags, create_mode));
  if (out.get() < 0 && errno == ELOOP) {
    // A link stands where the file goes: the link is replaced, its target left alone.
    if (unlinkat(to.dir, to.name, 0) != 0) return failed(copyfile_recurse_file, from, to, errno);
    out = UniqueDescriptor(open_entry(to.dir, to.name, out_flags | O_EXCL, create_mode));
  }
  struct stat written {};
  // Should anything but a regular file have taken the name meanwhile, it is not written.
  if (out.get() >= 0 && (fstat(out.get(), &written) != 0 || !S_ISREG(written.st_mode)))
    return failed(copyfile_recurse_file, from, to, ENOTSUP);
  if (out.get() < 0) return failed(copyfile_recurse_file, from, to, errno);

  std::error_code ec;
  if (has(copyfile_data) && !copy_file_data(in.get(), out.get(), ec)) return failed(copyfile_recurse_file, from, to, ec.value());
  bool owner_kept = true;
  if (!start_metadata(in.get(), out.get(), status, owner_kept, ec)) return failed(copyfile_recurse_file, from, to, ec.value());
  if (!finish_metadata(in.get(), out.get(), status, owner_kept, ec)) return failed(copyfile_recurse_file, from, to, ec.value());
  // Data that a full or failing device could not keep shows up at the latest here.
  if (close(out.release()) != 0) return failed(copyfile_recurse_file, from, to, errno);
  return finished(copyfile_recurse_file, from, to);
}

bool Copier::copy_link(const entry_place& from, const entry_place& to, const struct stat& status) {
  std::vector<char> target(PATH_MAX + 1);
  ssize_t length = readlinkat(from.dir, from.name, target.data(), PATH_MAX);
  if (length < 0) return failed(copyfile_recurse_file, from, to, errno);
  if (length >= PATH_MAX) return failed(copyfile_recurse_file, from, to, ENAMETOOLONG);
  target[static_cast<size_t>(length)] = '\0';

  if (symlinkat(target.data(), to.dir, to.name) != 0) {
    if (errno != EEXIST) return failed(copyfile_recurse_file, from, to, errno);
    // Something stands there already: a file or link is replaced, a folder is not.
    struct stat existing {};
    if (fstatat(to.dir, to.name, &existing, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(existing.st_mode))
      return failed(copyfile_recurse_file, from, to, EEXIST);
    if (unlinkat(to.dir, to.name, 0) != 0 || symlinkat(target.data(), to.dir, to.name) != 0)
      return failed(copyfile_recurse_file, from, to, errno);
  }
  std::error_code ec;
  if (has(copyfile_xattr) &&
      !copy_extended_attributes({-1, link_path(from).c_str()}, {-1, link_path(to).c_str()}, ec))
    return failed(copyfile_recurse_file, from, to, ec.value());
  if (has(copyfile_stat)) {
    if (fchownat(to.dir, to.name, status.st_uid, status.st_gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != EPERM)
      return failed(copyfile_recurse_file, from, to, errno);
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    if (utimensat(to.dir, to.name, times, AT_SYMLINK_NOFOLLOW) != 0) return failed(copyfile_recurse_file, from, to, errno);
  }
  return finished(copyfile_recurse_file, from, to);
}

bool Copier::copy_folder(const entry_place& from, const entry_place& to, int depth, bool follow) {
  if (depth > kDeepestFolder) return failed(copyfile_recurse_dir, from, to, ENAMETOOLONG);
  UniqueDescriptor in(open_source(from.dir, from.name, O_DIRECTORY | (follow ? 0 : O_NOFOLLOW)));
  if (in.get() < 0) return failed(copyfile_recurse_dir, from, to, errno);
  struct stat status {};
  if (fstat(in.get(), &status) != 0) return failed(copyfile_recurse_dir, from, to, errno);
  // The copy of a folder into itself would never end.
  if (destination_folders_.count({status.st_dev, status.st_ino}) != 0) return failed(copyfile_recurse_dir, from, to, EINVAL);

  // Made private: the mode comes last, so that a read-only folder can still be filled.
  if (mkdirat(to.dir, to.name, 0700) != 0 && errno != EEXIST) return failed(copyfile_recurse_dir, from, to, errno);
  UniqueDescriptor out(open_entry(to.dir, to.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (out.get() < 0) return failed(copyfile_recurse_dir, from, to, errno);
  struct stat made {};
  if (fstat(out.get(), &made) != 0) return failed(copyfile_recurse_dir, from, to, errno);
  destination_folders_.insert({made.st_dev, made.st_ino});

  std::error_code ec;
  bool owner_kept = true;
  if (!start_metadata(in.get(), out.get(), status, owner_kept, ec)) return failed(copyfile_recurse_dir, from, to, ec.value());

  if (has(copyfile_recursive)) {
    std::vector<std::string> names;
    if (!read_folder_names(in.get(), names) && !failed(copyfile_recurse_error, from, to, errno)) return false;
    for (const std::string& name : names) {
      std::string from_path = from.path + "/" + name;
      std::string to_path = to.path + "/" + name;
      if (!copy_entry({in.get(), name.c_str(), from_path}, {out.get(), name.c_str(), to_path}, depth + 1, false))
        return false;
    }
  }

  if (!finish_metadata(in.get(), out.get(), status, owner_kept, ec))
    return failed(copyfile_recurse_dir_cleanup, from, to, ec.value());
  return finished(copyfile_recurse_dir_cleanup, from, to);
}

}  // namespace

copyfile_state* copyfile_state_alloc() { return new (std::nothrow) copyfile_state; }

void copyfile_state_free(copyfile_state* state) { delete state; }

void copyfile_state_set_status_callback(copyfile_state* state, copyfile_callback_t callback, void* context) {
  state->callback = callback;
  state->context = context;
}

const std::string& copyfile_state_source(const copyfile_state* state) { return state->source; }

const std::string& copyfile_state_destination(const copyfile_state* state) { return state->destination; }

int copyfile(const char* from, const char* to, copyfile_state* state, copyfile_flags_t flags) {
  return copyfile_at({AT_FDCWD, from, from}, {AT_FDCWD, to, to}, state, flags);
}

int copyfile_at(const copy_place& from, const copy_place& to, copyfile_state* state, copyfile_flags_t flags) {
  // A source that is not there is no entry to report: the copy fails before it starts.
  struct stat status {};
  if (fstatat(from.dir, from.name.c_str(), &status, (flags & copyfile_nofollow_src) ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
    if (state != nullptr) {
      state->source = from.path;
      state->destination = to.path;
    }
    return -1;
  }
  Copier copier(state, flags);
  bool follow = (flags & copyfile_nofollow_src) == 0;
  if (copier.copy_entry({from.dir, from.name.c_str(), from.path}, {to.dir, to.name.c_str(), to.path}, 0, follow))
    return 0;
  errno = copier.error();
  return -1;
}

}  // namespace platform::sys
