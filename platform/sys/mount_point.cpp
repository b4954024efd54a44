/*
 * Finds the mount of a path in two ways. The stat of the path gives a mount id to look up in the
 * table, or, without an id, its device number selects the mounts whose targets are compared with
 * the resolved path. Both ways end in a copied table entry, from which the string functions take
 * the target.
 */
#include "platform/sys/mount_point.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/sys/file_stat.h"

namespace platform::sys {
namespace {

bool is_prefix_directory(const std::string& dir, const std::string& path) {
  // "/" already ends in the slash that the test below expects after the prefix, so "/mnt" would
  // fail there.
  if (dir == "/") return true;
  // The prefix must end at a component boundary: "/mnt/a" holds "/mnt/a/b" but not "/mnt/ab".
  return path.compare(0, dir.size(), dir) == 0 && (path.size() == dir.size() || path[dir.size()] == '/');
}

// The entry that longest_mount_above names; false with ec set when there is none.
bool longest_mount_entry_above(const char* path, uint64_t device, mount_entry& out, std::error_code& ec,
                               const char* mountinfo) {
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path, nullptr), &std::free);
  if (!resolved) {
    ec.assign(errno, std::system_category());
    return false;
  }
  std::vector<mount_entry> table = read_mount_table(ec, mountinfo);
  if (ec) return false;
  const mount_entry* best = nullptr;
  for (const auto& e : table) {
    if (e.device != device || !is_prefix_directory(e.target, resolved.get())) continue;
    // Later entries are mounted on top of earlier ones with the same mount point.
    if (!best || e.target.size() >= best->target.size()) best = &e;
  }
  if (!best) {
    ec.assign(ENOENT, std::system_category());
    return false;
  }
  // best points into the local table, so the entry is copied out before the table is destroyed.
  out = *best;
  return true;
}

}  // namespace

std::string longest_mount_above(const char* path, uint64_t device, std::error_code& ec,
                                const char* mountinfo) {
  mount_entry entry;
  return longest_mount_entry_above(path, device, entry, ec, mountinfo) ? entry.target : std::string();
}

bool mount_of(const char* path, mount_entry& out, std::error_code& ec, const char* mountinfo) {
  file_stat st;
  stat_file(path, links::follow, st, ec);
  if (ec) return false;
  if (!st.mount_id) return longest_mount_entry_above(path, st.device, out, ec, mountinfo);
  if (!find_mount_by_id(*st.mount_id, out, ec, mountinfo)) {
    // A table that was read but lacks the id leaves ec clear; callers need an error with every
    // false.
    if (!ec) ec.assign(ENOENT, std::system_category());
    return false;
  }
  return true;
}

std::string mount_point_of(const char* path, std::error_code& ec, const char* mountinfo) {
  mount_entry entry;
  return mount_of(path, entry, ec, mountinfo) ? entry.target : std::string();
}

}  // namespace platform::sys
