/*
 * Reads and writes the flags word through two separate stores: the attribute word that the file
 * system gives by ioctl on an open descriptor, and the invisible bit in the file-manager
 * information, reached by path. Reading treats a store that gives no answer as clear bits. Writing
 * rejects unsupported bits first, compares both stores with the wanted word, and skips a store
 * that already matches, except that the immutable attribute is lifted while the invisible bit
 * changes.
 */
#include "platform/sys/file_flags.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/sys/file_manager_info.h"
#include "platform/sys/file_stat.h"
#include "platform/unique_descriptor.h"

namespace platform::sys {
namespace {

// Check this before open_for_attributes: opening a device or a FIFO can have effects of its own,
// and a link cannot be opened that way.
bool carries_attributes(uint32_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

// Opening a regular file or folder this way has no side effects: no following, no blocking,
// nothing inherited by programs started later.
int open_for_attributes(const char* path) { return open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY); }

uint32_t word_of_attributes(int attributes) {
  uint32_t word = 0;
  if (attributes & FS_NODUMP_FL) word |= file_flag_no_dump;
  if (attributes & FS_IMMUTABLE_FL) word |= file_flag_system_immutable;
  return word;
}

// Only the two mapped bits are replaced, so attributes such as append-only survive. With no-dump
// and append-only set, the word 0x20000 gives append-only and immutable.
int attributes_with_word(int attributes, uint32_t word) {
  attributes &= ~(FS_NODUMP_FL | FS_IMMUTABLE_FL);
  if (word & file_flag_no_dump) attributes |= FS_NODUMP_FL;
  if (word & file_flag_system_immutable) attributes |= FS_IMMUTABLE_FL;
  return attributes;
}

// A failed read counts as not invisible, and its error is dropped.
bool invisible(const char* path) {
  file_manager_info info;
  std::error_code ignored;
  return read_file_manager_info(path, info, ignored) && (file_manager_flags(info) & file_manager_flag_invisible);
}

// Sets or clears the invisible bit, keeping the rest of the information; an object without the
// attribute gets one only when the bit is to be set.
bool set_invisible(const char* path, bool hidden, std::error_code& ec) {
  const file_manager_info_holder holder(path);
  file_manager_info info{};
  if (!read_file_manager_info(holder, info, ec)) {
    // Both outcomes return false: ec set means the read failed, ec clear means there is no
    // attribute yet.
    if (ec) return false;
    if (!hidden) return true;
    info.fill(0);
  }
  uint16_t flags = file_manager_flags(info);
  // Other bits stay: 0x2400 becomes 0x6400 when hiding, and 0x6400 goes back to 0x2400 when
  // showing.
  flags = hidden ? static_cast<uint16_t>(flags | file_manager_flag_invisible)
                 : static_cast<uint16_t>(flags & ~file_manager_flag_invisible);
  set_file_manager_flags(info, flags);
  return write_file_manager_info(holder, info, ec);
}

bool fail(std::error_code& ec, int err) {
  ec.assign(err, std::system_category());
  return false;
}

}  // namespace

uint32_t file_flags(const char* path, std::error_code& ec) {
  file_stat st;
  stat_file(path, links::no_follow, st, ec);
  if (ec) return 0;
  uint32_t flags = 0;
  if (carries_attributes(st.mode)) {
    UniqueDescriptor fd(open_for_attributes(path));
    int attributes = 0;
    // A failed open or ioctl leaves these bits clear and ec untouched.
    if (fd.get() >= 0 && ioctl(fd.get(), FS_IOC_GETFLAGS, &attributes) == 0) flags |= word_of_attributes(attributes);
  }
  if (invisible(path)) flags |= file_flag_hidden;
  return flags;
}

bool set_file_flags(const char* path, uint32_t flags, std::error_code& ec) {
  // Refused before anything is read or changed: 0x8002 leaves 0x2 outside the supported bits.
  if (flags & ~supported_file_flags) return fail(ec, EOPNOTSUPP);
  file_stat st;
  stat_file(path, links::no_follow, st, ec);
  if (ec) return false;
  bool want_hidden = (flags & file_flag_hidden) != 0;
  bool hidden_changes = invisible(path) != want_hidden;

  if (!carries_attributes(st.mode)) {
    if (flags & (file_flag_no_dump | file_flag_system_immutable)) return fail(ec, EOPNOTSUPP);
    ec.clear();
    return hidden_changes ? set_invisible(path, want_hidden, ec) : true;
  }

  UniqueDescriptor fd(open_for_attributes(path));
  if (fd.get() < 0) return fail(ec, errno);
  int attributes = 0;
  bool have_attributes = ioctl(fd.get(), FS_IOC_GETFLAGS, &attributes) == 0;
  // Without readable attributes the call can still go on if neither attribute bit is asked for;
  // have_attributes then keeps the last ioctl from running.
  if (!have_attributes && (flags & (file_flag_no_dump | file_flag_system_immutable)))
    return fail(ec, errno == ENOTTY || errno == EINVAL ? EOPNOTSUPP : errno);
  // Computed before the immutable flag is lifted, so the comparison at the end is against the
  // lifted word. For an immutable object, 0x28000 makes them differ and the flag is set again.
  int wanted = attributes_with_word(attributes, flags);
  if (hidden_changes) {
    // An immutable object refuses attribute changes: lift the flag first, set it last.
    int original = attributes;
    if (attributes & FS_IMMUTABLE_FL) {
      int lifted = attributes & ~FS_IMMUTABLE_FL;
      if (ioctl(fd.get(), FS_IOC_SETFLAGS, &lifted) != 0) return fail(ec, errno);
      attributes = lifted;
    }
    if (!set_invisible(path, want_hidden, ec)) {
      // Puts the immutable flag back; the result is ignored so that ec keeps the reason
      // set_invisible failed.
      if (attributes != original) ioctl(fd.get(), FS_IOC_SETFLAGS, &original);
      return false;
    }
  }
  if (have_attributes && wanted != attributes && ioctl(fd.get(), FS_IOC_SETFLAGS, &wanted) != 0) return fail(ec, errno);
  ec.clear();
  return true;
}

}  // namespace platform::sys
