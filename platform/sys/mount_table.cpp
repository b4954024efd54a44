#include "platform/sys/mount_table.h"

#include <libmount/libmount.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/bounded_file.h"
#include "platform/decimal_number.h"

namespace platform::sys {
namespace {

struct TableDeleter {
  void operator()(libmnt_table* t) const { mnt_unref_table(t); }
};
struct IterDeleter {
  void operator()(libmnt_iter* i) const { mnt_free_iter(i); }
};

std::string text(const char* s) { return s ? std::string(s) : std::string(); }

mount_entry entry_of(libmnt_fs* fs) {
  mount_entry e;
  e.id = static_cast<uint64_t>(mnt_fs_get_id(fs));
  e.parent_id = static_cast<uint64_t>(mnt_fs_get_parent_id(fs));
  e.device = mnt_fs_get_devno(fs);
  e.root = text(mnt_fs_get_root(fs));
  e.target = text(mnt_fs_get_target(fs));
  e.source = text(mnt_fs_get_source(fs));
  e.fs_type = text(mnt_fs_get_fstype(fs));
  e.options = text(mnt_fs_get_options(fs));
  return e;
}

// libmount answers a negative errno, or -1 without one, when it cannot parse.
std::error_code parse_error(int rc) {
  int err = rc < -1 ? -rc : (errno != 0 ? errno : EINVAL);
  return std::error_code(err, std::system_category());
}

// A table of more mounts than any machine holds; a longer one is not read.
constexpr size_t max_table_size = size_t{64} << 20;

// Whether each line of a mountinfo text begins with the mount id and the parent's id as the kernel
// writes them: plain digits of an int. libmount reads the two with scanf, which takes a sign
// ("-21" becomes a huge id, "+21" passes for 21) and wraps what does not fit: such a line is no
// mountinfo line. Blank lines and comments are none at all, as libmount reads them.
bool ids_are_plain(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    line.remove_prefix(first);
    for (int field = 0; field < 2; ++field) {
      const size_t blank = line.find_first_of(" \t");
      if (blank == std::string_view::npos) return false;  // more fields follow the ids
      const std::optional<uint64_t> id = parse_decimal(line.substr(0, blank));
      if (!id || *id > static_cast<uint64_t>(INT_MAX)) return false;
      line.remove_prefix(blank);
      line.remove_prefix(std::min(line.size(), line.find_first_not_of(" \t")));
    }
  }
  return true;
}

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

// libmount skips a line it cannot parse and takes the file's format from its first line: a
// malformed first line makes it read every line as another format, which fails too, and the
// table comes out empty. Any such line makes the whole read fail instead.
int note_malformed_line(libmnt_table* table, const char* /*filename*/, int /*line*/) {
  *static_cast<bool*>(mnt_table_get_userdata(table)) = true;
  return 1;  // go on: libmount then frees what it read
}

}  // namespace

std::vector<mount_entry> read_mount_table(std::error_code& ec, const char* mountinfo) {
  std::vector<mount_entry> entries;
  std::unique_ptr<libmnt_table, TableDeleter> table(mnt_new_table());
  std::unique_ptr<libmnt_iter, IterDeleter> iter(mnt_new_iter(MNT_ITER_FORWARD));
  if (!table || !iter) {
    ec.assign(ENOMEM, std::system_category());
    return entries;
  }
  // One read of the file, checked here and parsed by libmount: the kernel writes the table anew
  // at each read.
  std::string text;
  if (!read_bounded_file(mountinfo, max_table_size, text)) {
    ec.assign(errno, std::system_category());
    return entries;
  }
  bool malformed = !ids_are_plain(text);
  if (text.empty() || malformed) {
    if (malformed) ec.assign(EINVAL, std::system_category());
    else ec.clear();
    return entries;
  }
  std::unique_ptr<FILE, FileCloser> stream(fmemopen(text.data(), text.size(), "r"));
  if (!stream) {
    ec.assign(errno, std::system_category());
    return entries;
  }
  mnt_table_set_userdata(table.get(), &malformed);
  mnt_table_set_parser_errcb(table.get(), note_malformed_line);
  errno = 0;
  int rc = mnt_table_parse_stream(table.get(), stream.get(), mountinfo);
  if (rc != 0) {
    ec = parse_error(rc);
    return entries;
  }
  libmnt_fs* fs = nullptr;
  while (!malformed && mnt_table_next_fs(table.get(), iter.get(), &fs) == 0) {
    // Only the mountinfo format names the root of each mount; a file read as another format
    // (every line of it well formed) is no mount table either.
    if (mnt_fs_get_root(fs) == nullptr) malformed = true;
    entries.push_back(entry_of(fs));
  }
  if (malformed) {
    ec.assign(EINVAL, std::system_category());
    entries.clear();
    return entries;
  }
  ec.clear();
  return entries;
}

bool find_mount_by_id(uint64_t id, mount_entry& out, std::error_code& ec, const char* mountinfo) {
  std::vector<mount_entry> entries = read_mount_table(ec, mountinfo);
  if (ec) return false;
  for (auto& e : entries) {
    if (e.id == id) {
      out = std::move(e);
      return true;
    }
  }
  return false;
}

std::optional<std::string> mount_option(const mount_entry& entry, const char* name) {
  char* value = nullptr;
  size_t size = 0;
  // libmount answers 0 when found, 1 when not, negative on a malformed option string.
  if (mnt_optstr_get_option(entry.options.c_str(), name, &value, &size) != 0) return std::nullopt;
  return value ? std::string(value, size) : std::string();
}

bool is_fuse_mount(const mount_entry& entry) {
  const std::string& t = entry.fs_type;
  return t == "fuse" || t == "fuseblk" || t.rfind("fuse.", 0) == 0 || t.rfind("fuseblk.", 0) == 0;
}

}  // namespace platform::sys
