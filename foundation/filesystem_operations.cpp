#include "foundation/filesystem_operations.h"

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/sys/file_flags.h"
#include "platform/sys/file_stat.h"
#include "platform/sys/mount_point.h"
#include "platform/sys/mount_trigger.h"
#include "platform/sys/package.h"

namespace korvane {
namespace filesystem {
inline namespace v1 {
namespace {

namespace sys = platform::sys;

constexpr size_t kPasswordBufferSize = 1024;
constexpr size_t kSecondCurrentPathBuffer = 1024;

std::error_code system_error_code(int err) { return std::error_code(err, std::system_category()); }

// Seconds and nanoseconds as microseconds; times beyond the 64-bit range (only a damaged file
// system reports them) saturate rather than wrap, and never reach the "not filled" value.
int64_t microseconds(const sys::file_time& t) {
  int64_t us = 0;
  if (__builtin_mul_overflow(t.seconds, int64_t{1000000}, &us) ||
      __builtin_add_overflow(us, int64_t{t.nanoseconds / 1000}, &us))
    return t.seconds < 0 ? time_not_filled + 1 : std::numeric_limits<int64_t>::max();
  return us == time_not_filled ? time_not_filled + 1 : us;
}

file_type type_of_failure(int err) {
  if (err == EPERM || err == EACCES) return file_type::unknown;
  if (err == ENOENT) return file_type::not_found;
  return file_type::none;
}

file_status status_of(const path& p, sys::links mode, int flags, std::error_code& ec) {
  file_status result;
  sys::file_stat st;
  sys::stat_file(p.c_str(), mode, st, ec);
  if (ec) {
    result.type = type_of_failure(ec.value());
    return result;
  }
  result.type = file_type_of_mode(st.mode);
  if (flags == 0) return result;
  result.owner.id = st.uid;
  result.group.id = st.gid;
  result.modification_time = microseconds(st.modification_time);
  result.change_time = microseconds(st.change_time);
  result.access_time = microseconds(st.access_time);
  if (st.birth_time) result.birth_time = microseconds(*st.birth_time);
  result.size = st.size;
  result.permissions = static_cast<uint16_t>(st.mode & 0xFFF);
  return result;
}

// A lookup that stands in for a URL resource value: success clears ec; a failure carries its
// error number in the generic category, as the lookup's own error codes do.
template <typename Lookup>
bool resource_value(const path& p, Lookup lookup, std::error_code& ec) {
  std::error_code lookup_ec;
  bool value = lookup(p.c_str(), lookup_ec);
  if (lookup_ec) {
    ec.assign(lookup_ec.value(), std::generic_category());
    return false;
  }
  ec.clear();
  return value;
}

// The text of p after its first code point (an ASCII "~"), as a path.
path after_tilde(const path& p) { return path::from_file_system(std::string_view(p.string().str()).substr(1)); }

// realpath(3) of p, with the trailing components that do not exist yet kept: the parent is
// resolved in turn (made absolute against the current directory, as a fresh canonicalisation
// would) and the missing names are put back. Iterative, so that a long path cannot exhaust
// the stack. On failure the result is the path as given at the level that failed plus the
// names collected below it.
path resolve_keeping_missing_tail(const path& given, const path& start, std::error_code& ec) {
  std::vector<path> missing;  // innermost name first
  path level_given = given;
  path current = start;
  path result;
  for (;;) {
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(current.c_str(), nullptr), &std::free);
    if (resolved) {
      result = path::from_file_system(resolved.get());
      ec.clear();
      break;
    }
    int err = errno;
    if (err != ENOENT || current.string().str() == "/") {
      ec = system_error_code(err);
      result = level_given;
      break;
    }
    path parent = current.parent_path();
    if (parent.empty()) {
      ec = system_error_code(ENOENT);
      result = level_given;
      break;
    }
    missing.push_back(current.filename());
    std::error_code cwd_ec;
    path cwd = current_path(cwd_ec);
    level_given = parent;
    current = parent.root_directory().empty() ? absolute(parent, cwd) : parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) result.append(*it, path_style::posix);
  return result;
}

}  // namespace

file_status status(const path& p, int flags, std::error_code& ec) {
  return status_of(p, sys::links::follow, flags, ec);
}

file_status symlink_status(const path& p, int flags, std::error_code& ec) {
  return status_of(p, sys::links::no_follow, flags, ec);
}

bool exists(const path& p, std::error_code& ec) {
  sys::file_stat st;
  sys::stat_file(p.c_str(), sys::links::follow, st, ec);
  if (!ec) return true;
  // ENOTDIR: a component of the path is not a directory, so nothing can be there.
  return ec.value() != ENOENT && ec.value() != ENOTDIR;
}

bool equivalent(const path& p1, const path& p2, std::error_code& ec) {
  sys::file_stat a, b;
  sys::stat_file(p1.c_str(), sys::links::follow, a, ec);
  if (ec) return false;
  sys::stat_file(p2.c_str(), sys::links::follow, b, ec);
  if (ec) return false;
  return a.device == b.device && a.inode == b.inode;
}

bool equivalent(const path& p1, const path& p2) {
  std::error_code ec;
  bool same = equivalent(p1, p2, ec);
  if (ec) throw filesystem_error("Could not determine file equivalence", p1, p2, ec);
  return same;
}

bool is_hidden(const path& p, std::error_code& ec) {
  ec.clear();
  path name = p.filename();
  if (!name.empty() && name.string().str().front() == '.') return true;
  uint32_t flags = sys::file_flags(p.c_str(), ec);
  return !ec && (flags & sys::file_flag_hidden) != 0;
}

bool is_mount_point(const path& p, std::error_code& ec) {
  file_status st = symlink_status(p, 1, ec);
  if (st.type != file_type::directory) return false;
  // The root of a mount is the same object as the mount point that holds it. The kernel marks
  // mount roots in statx; asking it spares a read of the mount table for every directory of a
  // walk. Kernels without the mark get the comparison itself.
  sys::file_stat sx;
  std::error_code step_ec;
  sys::stat_file(p.c_str(), sys::links::no_follow, sx, step_ec);
  if (!step_ec && sx.mount_root) {
    if (*sx.mount_root) {
      ec.clear();
      return true;
    }
  } else {
    path volume = volume_path(p, step_ec);
    if (!step_ec && equivalent(p, volume, step_ec) && !step_ec) {
      ec.clear();
      return true;
    }
  }
  ec.clear();
  return resource_value(p, sys::is_mount_trigger, ec);
}

path volume_path(const path& p, std::error_code& ec) {
  if (p.empty()) {
    ec = system_error_code(EINVAL);
    return path();
  }
  std::string mount_point = sys::mount_point_of(p.c_str(), ec);
  if (ec) return path();
  return path::from_file_system(mount_point);
}

bool is_package(const path& p, std::error_code& ec) {
  return resource_value(p, sys::is_package, ec);
}

path home_directory(uid_t uid, std::error_code& ec) {
  ec.clear();
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(kPasswordBufferSize);
  int rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0) {
    ec = system_error_code(rc);
    return path();
  }
  if (!found) {
    ec = system_error_code(ESRCH);
    return path();
  }
  path home = path::from_file_system(found->pw_dir ? found->pw_dir : "");
  if (!home.empty() && status(home, 0, ec).type == file_type::directory) return home;
  if (!ec) ec = system_error_code(ENOENT);
  return path();
}

path canonical(const path& p, const path& base, std::error_code& ec) {
  ec.clear();
  path start = p;
  auto first = p.begin();
  if (!(first == p.end()) && first->string().str() == "~") {
    start = home_directory(getuid(), ec);
    if (ec) return p;
    start.append(after_tilde(p), path_style::posix);
  } else if (p.root_directory().empty()) {
    start = absolute(p, base);
  }
  // No system call takes a longer path, and walking up a longer one element by element costs
  // time that grows with the square of its length.
  if (start.string().str().size() >= PATH_MAX) {
    ec = system_error_code(ENAMETOOLONG);
    return p;
  }
  return resolve_keeping_missing_tail(p, start, ec);
}

path absolute(const path& p, const path& base) {
  if (!p.root_directory().empty() || base.empty()) return p;
  path cwd = current_path();
  path result = base.root_directory().empty() ? cwd / base : base;
  result.append(p, path_style::posix);
  return result;
}

path current_path(std::error_code& ec) {
  std::vector<char> buffer(PATH_MAX);
  const char* cwd = getcwd(buffer.data(), buffer.size());
  if (!cwd && errno == ERANGE) {
    buffer.assign(kSecondCurrentPathBuffer, '\0');
    cwd = getcwd(buffer.data(), buffer.size());
  }
  if (!cwd) {
    ec = system_error_code(errno);
    return path();
  }
  ec.clear();
  return path::from_file_system(cwd);
}

path current_path() {
  std::error_code ec;
  path cwd = current_path(ec);
  if (ec) throw filesystem_error("Could not get the current path", path(), path(), ec);
  return cwd;
}

}  // namespace v1
}  // namespace filesystem
}  // namespace korvane
