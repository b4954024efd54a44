#include "platform/sys/mount_point.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/sys/file_stat.h"

namespace platform::sys {
namespace {

bool is_prefix_directory(const std::string& dir, const std::string& path) {
  if (dir == "/") return true;
  return path.compare(0, dir.size(), dir) == 0 && (path.size() == dir.size() || path[dir.size()] == '/');
}

}  // namespace

std::string longest_mount_above(const char* path, uint64_t device, std::error_code& ec,
                                const char* mountinfo) {
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path, nullptr), &std::free);
  if (!resolved) {
    ec.assign(errno, std::system_category());
    return std::string();
  }
  std::vector<mount_entry> table = read_mount_table(ec, mountinfo);
  if (ec) return std::string();
  const mount_entry* best = nullptr;
  for (const auto& e : table) {
    if (e.device != device || !is_prefix_directory(e.target, resolved.get())) continue;
    // Later entries are mounted on top of earlier ones with the same mount point.
    if (!best || e.target.size() >= best->target.size()) best = &e;
  }
  if (!best) {
    ec.assign(ENOENT, std::system_category());
    return std::string();
  }
  return best->target;
}

std::string mount_point_of(const char* path, std::error_code& ec, const char* mountinfo) {
  file_stat st;
  stat_file(path, links::follow, st, ec);
  if (ec) return std::string();
  if (!st.mount_id) return longest_mount_above(path, st.device, ec, mountinfo);
  mount_entry entry;
  if (!find_mount_by_id(*st.mount_id, entry, ec, mountinfo)) {
    if (!ec) ec.assign(ENOENT, std::system_category());
    return std::string();
  }
  return entry.target;
}

}  // namespace platform::sys
