/*
 * Asks the file's stat for its automount attribute; an attribute that is not reported counts as
 * false.
 */
#include "platform/sys/mount_trigger.h"

#include "platform/sys/file_stat.h"

namespace platform::sys {

bool is_mount_trigger(const char* path, std::error_code& ec) {
  file_stat st;
  stat_file(path, links::no_follow, st, ec);
  return !ec && st.automount.value_or(false);
}

}  // namespace platform::sys
