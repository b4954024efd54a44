/*
 * Reads two trees into maps from relative path to entry, then compares the maps and returns the
 * differences as text lines. One recursive walk fills each map; it takes an entry's metadata
 * before it opens the entry, so the recorded times are not changed by its own reading. Both maps
 * are sorted by path, which gives the lines a stable order. Entries that cannot be examined,
 * opened or listed are reported as failures of the running GoogleTest test, and the walk goes on.
 */
#include "tests/support/tree_compare.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

namespace qmtest {
namespace {

// Linux allows O_NOATIME only to the file's owner or a privileged process and otherwise fails with
// EPERM; only then is the open repeated without it. O_NOFOLLOW makes a symbolic link as the last
// component fail instead of opening its target.
int open_quietly(const std::string& path, int flags) {
  int fd = open(path.c_str(), flags | O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = open(path.c_str(), flags | O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  return fd;
}

char type_letter(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return 'f';
    case S_IFDIR: return 'd';
    case S_IFLNK: return 'l';
    case S_IFIFO: return 'p';
    case S_IFCHR: return 'c';
    case S_IFBLK: return 'b';
    case S_IFSOCK: return 's';
    default: return '?';
  }
}

int64_t nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// An empty file gives the starting value, not 0; 0 is what a file that cannot be opened gets,
// along with a test failure.
uint64_t digest_of(const std::string& path) {
  uint64_t hash = 0xcbf29ce484222325ull;
  int fd = open_quietly(path, 0);
  if (fd < 0) {
    ADD_FAILURE() << "cannot read " << path;
    return 0;
  }
  char buffer[65536];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
    for (ssize_t i = 0; i < got; ++i) hash = (hash ^ static_cast<unsigned char>(buffer[i])) * 0x100000001b3ull;
  close(fd);
  return hash;
}

// The l-variants of the calls read a link's own attributes, not its target's. A file system
// without attributes makes the list call return -1, so the loop does not run and the map stays
// empty.
std::map<std::string, std::string> attributes_of(const std::string& path) {
  std::map<std::string, std::string> result;
  std::vector<char> names(65536);
  ssize_t length = llistxattr(path.c_str(), names.data(), names.size());
  // The names lie end to end, each closed by a zero byte: for "user.a" and "user.b" the length is
  // 14 and at goes 0, 7, 14.
  for (ssize_t at = 0; at < length;) {
    std::string name(names.data() + at);
    at += static_cast<ssize_t>(name.size()) + 1;
    std::vector<char> value(65536);
    ssize_t size = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (size >= 0) result[name] = std::string(value.data(), static_cast<size_t>(size));
  }
  return result;
}

// Adds one entry and then, for a folder, all below it. The relative path is the key in the map and
// is empty for the root, so both trees have equal keys for matching entries.
void describe(const std::string& root, const std::string& relative, std::map<std::string, TreeEntry>& out) {
  std::string path = relative.empty() ? root : root + "/" + relative;
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) {
    ADD_FAILURE() << "cannot examine " << path;
    return;
  }
  TreeEntry entry;
  entry.type = type_letter(status.st_mode);
  entry.mode = status.st_mode & 07777;
  entry.uid = status.st_uid;
  entry.gid = status.st_gid;
  entry.access_ns = nanoseconds(status.st_atim);
  entry.modification_ns = nanoseconds(status.st_mtim);
  entry.attributes = attributes_of(path);
  // Only regular files are opened for their content; opening a pipe here could block.
  if (entry.type == 'f') {
    entry.size = static_cast<uint64_t>(status.st_size);
    entry.content_digest = digest_of(path);
  } else if (entry.type == 'l') {
    char target[PATH_MAX + 1];
    // readlink does not write a terminating zero, so the target is taken by its length.
    ssize_t length = readlink(path.c_str(), target, PATH_MAX);
    if (length >= 0) entry.link_target.assign(target, static_cast<size_t>(length));
  }
  out[relative] = entry;
  if (entry.type != 'd') return;
  int fd = open_quietly(path, O_DIRECTORY);
  DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    // After a successful fdopendir the stream owns the descriptor and closedir closes it; only on
    // failure must it be closed here.
    if (fd >= 0) close(fd);
    ADD_FAILURE() << "cannot list " << path;
    return;
  }
  // Names are collected and the folder closed before descending, so the number of open descriptors
  // does not grow with the depth of the tree.
  std::vector<std::string> names;
  for (const dirent* d; (d = readdir(dir)) != nullptr;)
    if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0) names.emplace_back(d->d_name);
  closedir(dir);
  for (const std::string& name : names) describe(root, relative.empty() ? name : relative + "/" + name, out);
}

// The values go through operator<<, so callers turn them into readable form first, as with octal.
// The root's empty path is shown as ".".
template <typename T>
void differ(std::vector<std::string>& out, const std::string& path, const char* what, const T& a, const T& b) {
  if (a == b) return;
  std::ostringstream line;
  line << (path.empty() ? "." : path) << ": " << what << " " << a << " vs " << b;
  out.push_back(line.str());
}

std::string octal(unsigned mode) {
  std::ostringstream text;
  text << std::oct << mode;
  return text.str();
}

}  // namespace

std::map<std::string, TreeEntry> describe_tree(const std::string& root) {
  std::map<std::string, TreeEntry> entries;
  describe(root, "", entries);
  return entries;
}

// The first pass goes over a and finds changed entries and those b lacks; the second finds those
// only in b. Missing entries are reported whatever the aspects say.
std::vector<std::string> compare_trees(const std::string& a, const std::string& b, const TreeAspects& aspects) {
  std::map<std::string, TreeEntry> left = describe_tree(a);
  std::map<std::string, TreeEntry> right = describe_tree(b);
  std::vector<std::string> out;
  for (const auto& [path, x] : left) {
    auto found = right.find(path);
    if (found == right.end()) {
      out.push_back(path + ": only in " + a);
      continue;
    }
    const TreeEntry& y = found->second;
    differ(out, path, "type", x.type, y.type);
    // Entries of different types have no comparable details, so the type line stands for them all.
    if (x.type != y.type) continue;
    if (aspects.mode) differ(out, path, "mode", octal(x.mode), octal(y.mode));
    if (aspects.owner) {
      differ(out, path, "owner", x.uid, y.uid);
      differ(out, path, "group", x.gid, y.gid);
    }
    if (aspects.times) {
      differ(out, path, "modification time", x.modification_ns, y.modification_ns);
      if (aspects.access_times) differ(out, path, "access time", x.access_ns, y.access_ns);
    }
    // No check of the type is needed: size, digest and target keep equal defaults on both sides
    // where they do not apply.
    if (aspects.content) {
      differ(out, path, "size", x.size, y.size);
      differ(out, path, "content digest", x.content_digest, y.content_digest);
      differ(out, path, "link target", x.link_target, y.link_target);
    }
    if (aspects.attributes) {
      // Values may be arbitrary bytes, so a difference is reported by name without printing them.
      for (const auto& [name, value] : x.attributes) {
        auto other = y.attributes.find(name);
        if (other == y.attributes.end())
          out.push_back(path + ": attribute " + name + " only in " + a);
        else if (other->second != value)
          out.push_back(path + ": attribute " + name + " differs");
      }
      for (const auto& [name, value] : y.attributes)
        if (x.attributes.count(name) == 0) out.push_back(path + ": attribute " + name + " only in " + b);
    }
  }
  for (const auto& [path, y] : right)
    if (left.count(path) == 0) out.push_back(path + ": only in " + b);
  return out;
}

}  // namespace qmtest
