#include "platform/sys/mount_table.h"

#include <libmount/libmount.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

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
  bool malformed = false;
  mnt_table_set_userdata(table.get(), &malformed);
  mnt_table_set_parser_errcb(table.get(), note_malformed_line);
  errno = 0;
  int rc = mnt_table_parse_file(table.get(), mountinfo);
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
