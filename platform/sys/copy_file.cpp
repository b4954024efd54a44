#include "platform/sys/copy_file.h"

#include <dirent.h>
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

// Gives the copy `fd` the owner and group of `source`; false when either could not be kept
// (errors other than a lack of rights are failures: ec set).
bool keep_owner(int fd, const struct stat& source, std::error_code& ec) {
  ec.clear();
  if (fchown(fd, source.st_uid, source.st_gid) == 0) return true;
  if (errno != EPERM) {
    ec.assign(errno, std::system_category());
    return false;
  }
  // Not ours to give away; the group may still be one of ours.
  [[maybe_unused]] int ignored = fchown(fd, static_cast<uid_t>(-1), source.st_gid);
  struct stat now {};
  return fstat(fd, &now) == 0 && now.st_uid == source.st_uid && now.st_gid == source.st_gid;
}

class Copier {
 public:
  Copier(copyfile_state* state, copyfile_flags_t flags) : state_(state), flags_(flags) {}

  // False when the copy must stop; error() holds the errno then. `listed` is the kind that the
  // folder's listing gave for the entry (DT_UNKNOWN when there was none).
  bool copy_entry(const entry_place& from, const entry_place& to, int depth, bool follow,
                  unsigned char listed = DT_UNKNOWN);
  // Keeps what the copy left for the destination's unmount; false when that failed (error()).
  bool finish();
  int error() const { return error_; }

 private:
  bool has(copyfile_flags_t flag) const { return (flags_ & flag) != 0; }

  int report(int what, int stage, const std::string& from, const std::string& to);
  // An entry failed with err: true when the callback passes it over, false when the copy stops.
  bool failed(int what, const entry_place& from, const entry_place& to, int err);
  // An entry is complete: false when the callback stops the copy there.
  bool finished(int what, const entry_place& from, const entry_place& to);
  // The report at an entry's start: false when the copy stops there; skip set when the entry is
  // to be left out.
  bool started(bool folder, const entry_place& from, const entry_place& to, bool& skip);

  bool copy_regular(const entry_place& from, const entry_place& to, bool follow);
  bool copy_link(const entry_place& from, const entry_place& to, const struct stat& status);
  bool copy_folder(const entry_place& from, const entry_place& to, int depth, bool follow);
  // The copy's file, open for writing and empty, with its status in `made`; -1 with errno.
  int open_copy(const entry_place& to, mode_t mode, struct stat& made);
  // Attributes, then owner and group of a new file or folder (whose status was `made`), the
  // source's attribute names listed into `names` for finish_metadata.
  bool start_metadata(int from, int to, const struct stat& source, const struct stat& made,
                      std::vector<std::string>& names, bool& owner_kept, std::error_code& ec);
  // Mode, lists and times of a finished file or folder, in that order.
  bool finish_metadata(int from, int to, const struct stat& source, const struct stat& made,
                       const std::vector<std::string>& names, bool owner_kept, std::error_code& ec);

  copyfile_state* state_;
  copyfile_flags_t flags_;
  int error_ = 0;
  attribute_copy attributes_;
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

bool Copier::started(bool folder, const entry_place& from, const entry_place& to, bool& skip) {
  const int answer = report(folder ? copyfile_recurse_dir : copyfile_recurse_file, copyfile_start, from.path, to.path);
  skip = answer == copyfile_skip;
  if (answer != copyfile_quit) return true;
  error_ = ECANCELED;
  return false;
}

bool Copier::copy_entry(const entry_place& from, const entry_place& to, int depth, bool follow, unsigned char listed) {
  bool skip = false;
  // A file or folder is looked at once it is open: the listing's kind spares a look beforehand.
  if (!follow && (listed == DT_REG || listed == DT_DIR)) {
    const bool folder = listed == DT_DIR;
    if (!started(folder, from, to, skip)) return false;
    if (skip) return true;
    return folder ? copy_folder(from, to, depth, follow) : copy_regular(from, to, follow);
  }
  struct stat status {};
  if (fstatat(from.dir, from.name, &status, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
    return failed(copyfile_recurse_file, from, to, errno);
  bool folder = S_ISDIR(status.st_mode);
  if (!started(folder, from, to, skip)) return false;
  if (skip) return true;
  if (folder) return copy_folder(from, to, depth, follow);
  if (S_ISREG(status.st_mode)) return copy_regular(from, to, follow);
  if (S_ISLNK(status.st_mode)) return copy_link(from, to, status);
  return failed(copyfile_recurse_file, from, to, ENOTSUP);
}

bool Copier::finish() {
  std::error_code ec;
  if (attributes_.keep_for_unmount(ec)) return true;
  error_ = ec.value();
  return false;
}

int Copier::open_copy(const entry_place& to, mode_t mode, struct stat& made) {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  // Made anew where nothing is in the way: a link, a pipe or a device node there makes it fail.
  UniqueDescriptor out(open_entry(to.dir, to.name, flags | O_EXCL, mode));
  if (out.get() < 0) {
    if (errno != EEXIST) return -1;
    struct stat existing {};
    if (fstatat(to.dir, to.name, &existing, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (S_ISREG(existing.st_mode)) {
      out = UniqueDescriptor(open_entry(to.dir, to.name, (flags & ~O_CREAT) | O_TRUNC, mode));
    } else if (S_ISLNK(existing.st_mode)) {
      // A link stands where the file goes: the link is replaced, its target left alone.
      if (unlinkat(to.dir, to.name, 0) != 0) return -1;
      out = UniqueDescriptor(open_entry(to.dir, to.name, flags | O_EXCL, mode));
    } else {
      // A pipe or a device node in the copy's place is never opened: that has effects of its own.
      errno = ENOTSUP;
      return -1;
    }
    if (out.get() < 0) return -1;
  }
  if (fstat(out.get(), &made) != 0) return -1;
  // Should anything but a regular file have taken the name meanwhile, it is not written.
  if (!S_ISREG(made.st_mode)) {
    errno = ENOTSUP;
    return -1;
  }
  return out.release();
}

bool Copier::start_metadata(int from, int to, const struct stat& source, const struct stat& made,
                            std::vector<std::string>& names, bool& owner_kept, std::error_code& ec) {
  names.clear();
  if ((has(copyfile_xattr) || has(copyfile_acl)) && !attributes_.list({from, nullptr}, names, ec)) return false;
  if (has(copyfile_xattr) &&
      !attributes_.copy_attributes({from, nullptr}, {to, nullptr}, names, static_cast<uint64_t>(made.st_ino), ec))
    return false;
  owner_kept = true;
  // A copy made by its source's owner has that owner already, as most copies of root's have.
  if (has(copyfile_stat) && (made.st_uid != source.st_uid || made.st_gid != source.st_gid)) {
    owner_kept = keep_owner(to, source, ec);
    if (ec) return false;
  }
  ec.clear();
  return true;
}

bool Copier::finish_metadata(int from, int to, const struct stat& source, const struct stat& made,
                             const std::vector<std::string>& names, bool owner_kept, std::error_code& ec) {
  if (has(copyfile_stat)) {
    mode_t mode = source.st_mode & 07777;
    if (!owner_kept) mode &= ~(S_ISUID | S_ISGID);
    // Set-id bits are set in any case: a write or a change of owner since `made` takes them away.
    const bool mode_right = (made.st_mode & 07777) == mode && (mode & (S_ISUID | S_ISGID)) == 0;
    if (!mode_right && fchmod(to, mode) != 0) {
      ec.assign(errno, std::system_category());
      return false;
    }
  }
  if (has(copyfile_acl) && !attributes_.copy_access_control_lists({from, nullptr}, {to, nullptr}, names, ec))
    return false;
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

  struct stat made {};
  UniqueDescriptor out(open_copy(to, status.st_mode & 0777, made));
  if (out.get() < 0) return failed(copyfile_recurse_file, from, to, errno);

  std::error_code ec;
  if (has(copyfile_data) && !copy_file_data(in.get(), out.get(), status, ec))
    return failed(copyfile_recurse_file, from, to, ec.value());
  std::vector<std::string> names;
  bool owner_kept = true;
  if (!start_metadata(in.get(), out.get(), status, made, names, owner_kept, ec) ||
      !finish_metadata(in.get(), out.get(), status, made, names, owner_kept, ec))
    return failed(copyfile_recurse_file, from, to, ec.value());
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
  if (has(copyfile_xattr)) {
    const std::string from_path = link_path(from), to_path = link_path(to);
    std::vector<std::string> names;
    if (!attributes_.list({-1, from_path.c_str()}, names, ec) ||
        !attributes_.copy_attributes({-1, from_path.c_str()}, {-1, to_path.c_str()}, names, 0, ec))
      return failed(copyfile_recurse_file, from, to, ec.value());
  }
  if (has(copyfile_stat)) {
    // A link made by its source's owner has that owner already, as a file or folder has.
    struct stat made {};
    const bool owner_differs = fstatat(to.dir, to.name, &made, AT_SYMLINK_NOFOLLOW) != 0 ||
                               made.st_uid != status.st_uid || made.st_gid != status.st_gid;
    if (owner_differs && fchownat(to.dir, to.name, status.st_uid, status.st_gid, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno != EPERM)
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
  std::vector<std::string> names;
  bool owner_kept = true;
  if (!start_metadata(in.get(), out.get(), status, made, names, owner_kept, ec))
    return failed(copyfile_recurse_dir, from, to, ec.value());

  if (has(copyfile_recursive)) {
    std::vector<folder_entry> entries;
    if (!read_folder_entries(in.get(), entries) && !failed(copyfile_recurse_error, from, to, errno)) return false;
    for (const folder_entry& entry : entries) {
      std::string from_path = from.path + "/" + entry.name;
      std::string to_path = to.path + "/" + entry.name;
      if (!copy_entry({in.get(), entry.name.c_str(), from_path}, {out.get(), entry.name.c_str(), to_path}, depth + 1,
                      false, entry.kind))
        return false;
    }
  }

  if (!finish_metadata(in.get(), out.get(), status, made, names, owner_kept, ec))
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
  const bool copied =
      copier.copy_entry({from.dir, from.name.c_str(), from.path}, {to.dir, to.name.c_str(), to.path}, 0, follow);
  // What a failed copy made stays, so what it left for the unmount is kept too.
  const int err = copier.error();
  const bool kept = copier.finish();
  if (copied && kept) return 0;
  errno = copied ? copier.error() : err;
  return -1;
}

}  // namespace platform::sys
