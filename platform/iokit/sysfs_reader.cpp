/*
 * Turns root-relative paths into host paths by following links one component at a time, then
 * reads, lists or stats what they lead to. Reads, listings, identity and is_folder resolve the
 * whole path first; link_name and exists resolve just the parent, so that they see the last
 * component itself even when it is a link. An overload without an error_code hands a throwaway one
 * to its twin. Failures split on means_absent: absence answers nothing quietly, while other errno
 * values go through failed, which keeps the first one. The root is the one piece of state the
 * calls share.
 */
#include "platform/iokit/sysfs_reader.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include "platform/bounded_file.h"
#include "platform/decimal_number.h"
#include "platform/unique_directory.h"

namespace platform::iokit {
namespace {

// More links than any real device path holds (the block class link, then a handful of
// subsystem and device links); beyond this a tree is taken to loop.
constexpr int max_link_hops = 40;

// Empty pieces are dropped, so leading, doubled and trailing slashes vanish: "/a//b/" gives "a"
// and "b", and "" gives nothing. The last piece has no slash after it; it moves pos to size + 1,
// which ends the loop.
std::deque<std::string> components(std::string_view path) {
  std::deque<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (end > pos) parts.emplace_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string path;
  for (const auto& p : parts) {
    if (!path.empty()) path += '/';
    path += p;
  }
  return path;
}

std::string trimmed(std::string_view text) {
  const char* blanks = " \t\r\n";
  size_t begin = text.find_first_not_of(blanks);
  // Text of blanks alone stops here, so the search from the back is sure to find something.
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(blanks);
  return std::string(text.substr(begin, end - begin + 1));
}

// A sysfs number is at most 20 digits and a line end; a longer file holds something else.
constexpr size_t max_number_size = 64;

// Records a read that failed for a reason other than absence, unless an earlier one was; answers
// nothing, for the caller to return.
std::nullopt_t failed(std::error_code& ec, int error) {
  if (!ec) ec.assign(error, std::generic_category());
  return std::nullopt;
}

}  // namespace

bool means_absent(int error) { return error == ENOENT || error == ENOTDIR || error == ENODEV || error == ENXIO; }

// Trailing slashes go because host_path adds its own: "/tmp/copy//" becomes "/tmp/copy". The size
// check keeps a root of "/" from becoming empty.
SysfsReader::SysfsReader(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

// Joins without any check, so callers pass a path whose folders resolve has already worked out. A
// link left in them would be followed by the operating system, which knows nothing of the reader's
// root.
std::string SysfsReader::host_path(std::string_view resolved) const {
  if (resolved.empty()) return root_;
  return root_ + "/" + std::string(resolved);
}

std::optional<std::string> SysfsReader::resolve(std::string_view path) const {
  std::error_code ignored;
  return resolve(path, ignored);
}

std::optional<std::string> SysfsReader::resolve(std::string_view path, std::error_code& ec) const {
  std::vector<std::string> done;
  std::deque<std::string> todo = components(path);
  int hops = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == ".") continue;
    // Links before this point are already replaced in done, so ".." leaves the folder the link led
    // to, not the one that held the link. At the root it does nothing.
    if (part == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(std::move(part));
    char target[PATH_MAX];
    // The components before the last one are already settled, so a link can only turn up in the
    // last.
    ssize_t n = readlink(host_path(joined(done)).c_str(), target, sizeof target);
    if (n < 0) {
      // No link (EINVAL), or nothing there: the component stays as written.
      if (errno == EINVAL || means_absent(errno)) continue;
      return failed(ec, errno);
    }
    // readlink neither adds a closing zero nor reports a cut, so a result that fills the buffer
    // may be incomplete and is refused. The hop count covers the whole walk: the 41st link ends
    // it.
    if (static_cast<size_t>(n) >= sizeof target || ++hops > max_link_hops) return std::nullopt;
    // A relative target starts from the folder that holds the link, so the link's own name has to
    // go first.
    done.pop_back();
    std::string_view link(target, static_cast<size_t>(n));
    // The kernel writes relative links only; an absolute one in a copied tree means its root.
    if (!link.empty() && link.front() == '/') done.clear();
    std::deque<std::string> spliced = components(link);
    // The target goes in front of what remains, because the rest of the path lies below it.
    todo.insert(todo.begin(), spliced.begin(), spliced.end());
  }
  return joined(done);
}

std::optional<std::string> SysfsReader::read_raw(std::string_view path, size_t max_size) const {
  std::error_code ignored;
  return read_raw(path, max_size, ignored);
}

std::optional<std::string> SysfsReader::read_raw(std::string_view path, size_t max_size, std::error_code& ec) const {
  auto resolved = resolve(path, ec);
  if (!resolved) return std::nullopt;
  std::string contents;
  // The branch below depends on errno as this call leaves it, so nothing that could change it may
  // come in between.
  if (!read_bounded_file(host_path(*resolved), max_size, contents)) {
    // A text longer than any attribute is no value of one; the read itself went well.
    if (errno == EFBIG || means_absent(errno)) return std::nullopt;
    return failed(ec, errno);
  }
  // Just one line end goes: "ab  \n" keeps its two spaces, and "a\n\n" keeps one line end.
  if (!contents.empty() && contents.back() == '\n') contents.pop_back();
  return contents;
}

std::optional<std::string> SysfsReader::read_text(std::string_view path, size_t max_size) const {
  std::error_code ignored;
  return read_text(path, max_size, ignored);
}

// max_size applies before trimming, so blanks count towards it. A file of blanks alone gives an
// empty string, which is not the same as nothing.
std::optional<std::string> SysfsReader::read_text(std::string_view path, size_t max_size, std::error_code& ec) const {
  auto raw = read_raw(path, max_size, ec);
  if (!raw) return std::nullopt;
  return trimmed(*raw);
}

std::optional<uint64_t> SysfsReader::read_number(std::string_view path) const {
  std::error_code ignored;
  return read_number(path, ignored);
}

// Parses the raw text, so blanks around the digits are not removed first. Text that is no number
// answers nothing and leaves ec alone, since the read itself succeeded.
std::optional<uint64_t> SysfsReader::read_number(std::string_view path, std::error_code& ec) const {
  auto text = read_raw(path, max_number_size, ec);
  if (!text) return std::nullopt;
  return parse_decimal(*text);
}

std::optional<std::string> SysfsReader::link_name(std::string_view path) const {
  std::error_code ignored;
  return link_name(path, ignored);
}

// Resolves the folder alone, because resolving the whole path would follow the very link whose
// target is wanted. The target need not exist; just its text is used.
std::optional<std::string> SysfsReader::link_name(std::string_view path, std::error_code& ec) const {
  auto folder = resolve(parent_path(path), ec);
  if (!folder) return std::nullopt;
  std::string link = *folder;
  if (!link.empty()) link += '/';
  link += last_component(path);
  char target[PATH_MAX];
  ssize_t n = readlink(host_path(link).c_str(), target, sizeof target);
  // No link (EINVAL) or nothing there answers nothing; any other failure is an error.
  if (n < 0 && errno != EINVAL && !means_absent(errno)) return failed(ec, errno);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return std::nullopt;
  std::string name = last_component(std::string_view(target, static_cast<size_t>(n)));
  // A target such as "../.." or "/" ends in no usable name.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

bool SysfsReader::for_each_name(std::string_view folder,
                                const std::function<bool(const std::string& name)>& visit) const {
  std::error_code ignored;
  return for_each_name(folder, visit, ignored);
}

bool SysfsReader::for_each_name(std::string_view folder, const std::function<bool(const std::string& name)>& visit,
                                std::error_code& ec) const {
  auto resolved = resolve(folder, ec);
  if (!resolved) return false;
  UniqueDirectory dir(opendir(host_path(*resolved).c_str()));
  if (!dir) {
    if (!means_absent(errno)) failed(ec, errno);
    return false;
  }
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno unchanged at the end.
    // Clearing it before each call tells the two apart, whatever visit did to it in between.
    errno = 0;
    dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      // The end of the folder, or a failure part way: then the names not yet seen are unknown,
      // which is no answer about them.
      if (errno == 0) return true;
      failed(ec, errno);
      return false;
    }
    std::string name = entry->d_name;
    // A visitor that stops early still gets true: stopping is its own choice, not a failed
    // listing.
    if (name != "." && name != ".." && !visit(name)) return true;
  }
}

std::vector<std::string> SysfsReader::list(std::string_view folder) const {
  std::error_code ignored;
  return list(folder, ignored);
}

std::vector<std::string> SysfsReader::list(std::string_view folder, std::error_code& ec) const {
  std::vector<std::string> names;
  bool too_many = false;
  const bool listed = for_each_name(
      folder,
      [&](const std::string& name) {
        // The test comes before the push, so a folder of exactly max_folder_entries names passes,
        // and one name more stops the walk.
        too_many = names.size() == max_folder_entries;
        if (!too_many) names.push_back(name);
        return !too_many;
      },
      ec);
  // Names gathered before a failure part way are dropped, so a caller cannot take them for the
  // whole folder.
  if (!listed) return {};
  if (too_many) {
    failed(ec, EOVERFLOW);
    return {};
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool SysfsReader::exists(std::string_view path) const {
  std::error_code ignored;
  return exists(path, ignored);
}

// lstat looks at the last component without following it, so a dangling link counts as present.
bool SysfsReader::exists(std::string_view path, std::error_code& ec) const {
  auto folder = resolve(parent_path(path), ec);
  if (!folder) return false;
  std::string full = host_path(*folder) + "/" + last_component(path);
  struct stat st;
  if (lstat(full.c_str(), &st) == 0) return true;
  if (!means_absent(errno)) failed(ec, errno);
  return false;
}

std::optional<NodeIdentity> SysfsReader::identity(std::string_view path) const {
  std::error_code ignored;
  return identity(path, ignored);
}

// Two paths that lead to the same node give equal identities. The device number is part of it
// because inode numbers are unique only within one file system.
std::optional<NodeIdentity> SysfsReader::identity(std::string_view path, std::error_code& ec) const {
  auto resolved = resolve(path, ec);
  if (!resolved) return std::nullopt;
  struct stat st;
  if (stat(host_path(*resolved).c_str(), &st) != 0) return means_absent(errno) ? std::nullopt : failed(ec, errno);
  return NodeIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool SysfsReader::is_folder(std::string_view path) const {
  std::error_code ignored;
  return is_folder(path, ignored);
}

// Asks about what the path leads to, so a link to a folder counts as a folder.
bool SysfsReader::is_folder(std::string_view path, std::error_code& ec) const {
  auto resolved = resolve(path, ec);
  if (!resolved) return false;
  struct stat st;
  if (stat(host_path(*resolved).c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (!means_absent(errno)) failed(ec, errno);
  return false;
}

// Works on the text alone, without following links or "..": "a/b/" gives "a", and both "a" and
// "/a" give "".
std::string parent_path(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// "a/b/" gives "b"; a path of nothing but slashes gives "".
std::string last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace platform::iokit
