/*
 * Turns one statx call into a file_stat. The optional fields are filled only when the kernel's
 * answer vouches for them, so a caller can tell "unknown" from zero or false. The result is built
 * in a local and assigned last, which leaves out untouched on failure.
 */
#include "platform/sys/file_stat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

namespace platform::sys {
namespace {

file_time time_of(const struct statx_timestamp& t) { return file_time{t.tv_sec, t.tv_nsec}; }

}  // namespace

void stat_file(const char* path, links mode, file_stat& out, std::error_code& ec) {
  struct statx sx {};
  int flags = AT_NO_AUTOMOUNT | (mode == links::no_follow ? AT_SYMLINK_NOFOLLOW : 0);
  // The mask is only a request; stx_mask in the answer says which fields were filled.
  if (statx(AT_FDCWD, path, flags, STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID, &sx) != 0) {
    ec.assign(errno, std::system_category());
    return;
  }
  ec.clear();
  file_stat st;
  st.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.inode = sx.stx_ino;
  st.mode = sx.stx_mode;
  st.uid = sx.stx_uid;
  st.gid = sx.stx_gid;
  st.link_count = sx.stx_nlink;
  st.size = sx.stx_size;
  st.access_time = time_of(sx.stx_atime);
  st.modification_time = time_of(sx.stx_mtime);
  st.change_time = time_of(sx.stx_ctime);
  if (sx.stx_mask & STATX_BTIME) st.birth_time = time_of(sx.stx_btime);
  if (sx.stx_mask & STATX_MNT_ID) st.mount_id = sx.stx_mnt_id;
  // The attributes mask says whether this bit is reported at all; without it a clear bit proves
  // nothing.
  if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
    st.mount_root = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  if (sx.stx_attributes_mask & STATX_ATTR_AUTOMOUNT)
    st.automount = (sx.stx_attributes & STATX_ATTR_AUTOMOUNT) != 0;
  out = st;
}

}  // namespace platform::sys
