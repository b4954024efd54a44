#include "platform/file_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace platform::file_manager {
namespace {

// What a copy has made so far, newest last, so that a failed copy can take it away again.
class MadeItems {
 public:
  void add(const std::string& path, bool folder) { made_.push_back({path, folder}); }
  void remove_all() {
    // A copied folder may have got a mode that forbids removing its entries.
    for (const Made& item : made_)
      if (item.folder) chmod(item.path.c_str(), 0700);
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      if (it->folder) {
        rmdir(it->path.c_str());
      } else {
        unlink(it->path.c_str());
      }
    }
    made_.clear();
  }

 private:
  struct Made {
    std::string path;
    bool folder;
  };
  std::vector<Made> made_;
};

int copy_data(int from, int to) {
  char piece[65536];
  for (;;) {
    ssize_t n = read(from, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(to, piece + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w == 0 ? EIO : errno;
      done += w;
    }
  }
}

int copy_file(const std::string& from, const std::string& to, const struct stat& status, MadeItems& made) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return errno;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    int err = errno;
    close(in);
    return err;
  }
  made.add(to, false);
  int err = copy_data(in, out);
  const struct timespec times[2] = {status.st_atim, status.st_mtim};
  if (err == 0 && fchmod(out, status.st_mode & 07777) != 0) err = errno;
  if (err == 0 && futimens(out, times) != 0) err = errno;
  if (close(out) != 0 && err == 0) err = errno;
  close(in);
  return err;
}

int copy_link(const std::string& from, const std::string& to, const struct stat& status, MadeItems& made) {
  char target[PATH_MAX];
  ssize_t n = readlink(from.c_str(), target, sizeof target);
  if (n < 0) return errno;
  if (static_cast<size_t>(n) == sizeof target) return ENAMETOOLONG;
  target[n] = '\0';
  if (symlink(target, to.c_str()) != 0) return errno;
  made.add(to, false);
  const struct timespec times[2] = {status.st_atim, status.st_mtim};
  utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);  // not every file system keeps link times
  return 0;
}

int copy_tree(const std::string& from, const std::string& to, int depth, MadeItems& made);

int copy_folder(const std::string& from, const std::string& to, const struct stat& status, int depth,
                MadeItems& made) {
  if (depth >= max_copy_depth) return ELOOP;
  // Owner-only while it fills; its own mode comes last, in case that mode forbids writing.
  if (mkdir(to.c_str(), 0700) != 0) return errno;
  made.add(to, true);
  DIR* folder = opendir(from.c_str());
  if (folder == nullptr) return errno;
  int err = 0;
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(folder);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    err = copy_tree(from + "/" + entry->d_name, to + "/" + entry->d_name, depth + 1, made);
    if (err != 0) break;
  }
  closedir(folder);
  const struct timespec times[2] = {status.st_atim, status.st_mtim};
  if (err == 0 && chmod(to.c_str(), status.st_mode & 07777) != 0) err = errno;
  if (err == 0 && utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) err = errno;
  return err;
}

int copy_tree(const std::string& from, const std::string& to, int depth, MadeItems& made) {
  struct stat status;
  if (lstat(from.c_str(), &status) != 0) return errno;
  switch (status.st_mode & S_IFMT) {
    case S_IFDIR:
      return copy_folder(from, to, status, depth, made);
    case S_IFREG:
      return copy_file(from, to, status, made);
    case S_IFLNK:
      return copy_link(from, to, status, made);
    default:
      return ENOTSUP;
  }
}

}  // namespace

int move_item(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // File systems that do not know the no-replace flag (some FUSE ones) refuse it with EINVAL;
  // for them, look first. A move still fails when the source is missing (ENOENT from rename).
  struct stat existing;
  if (lstat(to.c_str(), &existing) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int copy_item(const std::string& from, const std::string& to) {
  struct stat existing;
  if (lstat(to.c_str(), &existing) == 0) return EEXIST;
  MadeItems made;
  int err = copy_tree(from, to, 0, made);
  if (err != 0) made.remove_all();
  return err;
}

}  // namespace platform::file_manager
