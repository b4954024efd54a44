#include "platform/sys/file_flags.h"

#include "platform/sys/file_manager_info.h"
#include "platform/sys/file_stat.h"

namespace platform::sys {

uint32_t file_flags(const char* path, std::error_code& ec) {
  file_stat st;
  stat_file(path, links::no_follow, st, ec);
  if (ec) return 0;
  uint32_t flags = 0;
  file_manager_info info;
  std::error_code info_ec;
  if (read_file_manager_info(path, info, info_ec) &&
      (file_manager_flags(info) & file_manager_flag_invisible))
    flags |= file_flag_hidden;
  return flags;
}

}  // namespace platform::sys
