/*
 * Parses the kernel's swap list into a libmount table and copies each entry's source into a string
 * before the table is released.
 */
#include "platform/sys/swap_areas.h"

#include <libmount/libmount.h>

#include <cerrno>
#include <memory>

namespace platform::sys {

std::vector<std::string> read_swap_areas(std::error_code& ec, const char* swaps) {
  ec.clear();
  std::vector<std::string> areas;
  const std::unique_ptr<libmnt_table, decltype(&mnt_unref_table)> table(mnt_new_table(), mnt_unref_table);
  const std::unique_ptr<libmnt_iter, decltype(&mnt_free_iter)> iter(mnt_new_iter(MNT_ITER_FORWARD), mnt_free_iter);
  if (!table || !iter) {
    ec.assign(ENOMEM, std::system_category());
    return areas;
  }
  // Cleared so that a leftover errno is not taken for the parser's: a result of -1 takes its
  // reason from errno, or EINVAL if that is still 0, while -13 is itself the negated code.
  errno = 0;
  if (const int rc = mnt_table_parse_swaps(table.get(), swaps); rc != 0) {
    const int err = rc < -1 ? -rc : (errno != 0 ? errno : EINVAL);
    if (err != ENOENT) ec.assign(err, std::system_category());
    return areas;
  }
  libmnt_fs* fs = nullptr;
  while (mnt_table_next_fs(table.get(), iter.get(), &fs) == 0) {
    if (const char* source = mnt_fs_get_source(fs)) areas.emplace_back(source);
  }
  return areas;
}

}  // namespace platform::sys
